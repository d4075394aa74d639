// The body's way to its reader: through the sink while the reader waits,
// held (and the transfer paused) while it is busy, and both in turn.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/http_client.hpp"
#include "runtime/runtime.hpp"
#include "testing/fake_http_server.hpp"
#include "util/error.hpp"

namespace halvane::runtime {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using testing::FakeHttpServer;
using testing::Reply;

enum class Style { sink, into, chunks };

// Reads the whole body the given way. A reader that falls behind gives the
// loop turns of its own between reads, so that the body arrives (and is
// held, and the transfer pauses) while it is not waiting.
awaitable<std::string> read_body(HttpResponse& response, Style style, bool falls_behind) {
  auto executor = co_await asio::this_coro::executor;
  std::string body;
  for (;;) {
    bool more = false;
    switch (style) {
      case Style::sink:
        more = co_await response.read_some([&body](std::string_view piece) { body += piece; });
        break;
      case Style::into:
        more = co_await response.read_into(body);
        break;
      case Style::chunks:
        if (auto chunk = co_await response.next_chunk()) {
          body += *chunk;
          more = true;
        }
        break;
    }
    if (!more) co_return body;
    if (falls_behind)
      for (int i = 0; i < 40; ++i) co_await asio::post(executor, asio::use_awaitable);
  }
}

// Position-dependent bytes: a piece lost, doubled or out of order shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

const char* name_of(Style style) {
  switch (style) {
    case Style::sink: return "read_some";
    case Style::into: return "read_into";
    case Style::chunks: return "next_chunk";
  }
  return "";
}

TEST(HttpBody, ArrivesWholeAndInOrderHoweverItIsRead) {
  // Far more than the client holds for a reader that falls behind (one
  // unit of 64 KiB here), so such a reader pauses and resumes the transfer
  // again and again, and takes pieces both from the sink and from what was
  // held.
  // Sent whole, and chunked in pieces of uneven sizes (libcurl hands a
  // chunked body over cut at the chunks' borders too), so that pieces that
  // do not fit where the last one went come in every size.
  const std::string body = pattern(6 << 20);
  FakeHttpServer server;
  Reply whole;
  whole.chunked = false;
  for (std::size_t at = 0; at < body.size(); at += 200'000) whole.chunks.push_back({0ms, body.substr(at, 200'000)});
  server.on("GET", "/whole", std::move(whole));
  Reply uneven;
  for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
    const std::size_t size = std::min<std::size_t>(1 + (i * 7919) % 40'000, body.size() - at);
    uneven.chunks.push_back({0ms, body.substr(at, size)});
    at += size;
  }
  server.on("GET", "/uneven", std::move(uneven));
  HttpClientOptions options;
  options.queued_chunks = 1;
  Runtime rt;
  for (const char* path : {"/whole", "/uneven"}) {
    for (Style style : {Style::sink, Style::into, Style::chunks}) {
      for (bool falls_behind : {false, true}) {
        SCOPED_TRACE(std::string(path) + ", " + name_of(style) + (falls_behind ? ", falling behind" : ", keeping up"));
        auto got = rt.block_on([&]() -> awaitable<std::string> {
          auto response = co_await HttpClient(options).send(HttpRequest::get(server.url() + path));
          co_return co_await read_body(response, style, falls_behind);
        });
        ASSERT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body);
      }
    }
  }
}

TEST(HttpBody, ABodySplitAtEveryByteBoundaryArrivesWhole) {
  // Chunked, so the pieces' borders also cut through the chunk framing.
  const std::string body = "data: {\"text\":\"gr\xc3\xbc\xc3\x9f\"}\n\ndata: [DONE]\n\n";
  FakeHttpServer server;
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    Reply reply = Reply::stream({body.substr(0, cut), body.substr(cut)}, 2ms, "text/event-stream");
    server.on("GET", "/cut/" + std::to_string(cut), std::move(reply));
  }
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  server.on("GET", "/bytes", Reply::stream(bytes, 1ms, "text/event-stream"));
  Runtime rt;
  for (Style style : {Style::sink, Style::into, Style::chunks}) {
    SCOPED_TRACE(name_of(style));
    auto got = rt.block_on([&]() -> awaitable<std::vector<std::string>> {
      std::vector<std::string> bodies;
      HttpClient client;
      for (std::size_t cut = 1; cut < body.size(); ++cut) {
        auto response = co_await client.send(HttpRequest::get(server.url() + "/cut/" + std::to_string(cut)));
        bodies.push_back(co_await read_body(response, style, false));
      }
      auto response = co_await client.send(HttpRequest::get(server.url() + "/bytes"));
      bodies.push_back(co_await read_body(response, style, false));
      co_return bodies;
    });
    ASSERT_EQ(got.size(), body.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], body) << "piece " << i;
  }
}

TEST(HttpBody, ASinkThatThrowsEndsTheReadAndTheTransfer) {
  // The first piece reaches the sink while the reader waits, or is held
  // while it is busy and handed over when it reads; either way the sink's
  // failure is the read's (this one's and every later one's), and the
  // connection closes.
  for (bool falls_behind : {false, true}) {
    SCOPED_TRACE(falls_behind ? "falling behind" : "waiting");
    // Events for a good while: the server notices the client leaving at its
    // next write.
    FakeHttpServer server;
    server.on("GET", "/events", Reply::stream(std::vector<std::string>(400, "data: one\n\n"), 5ms, "text/event-stream"));
    Runtime rt;
    auto got = rt.block_on([&]() -> awaitable<std::vector<std::string>> {
      auto executor = co_await asio::this_coro::executor;
      std::vector<std::string> seen;
      auto response = co_await HttpClient().send(HttpRequest::get(server.url() + "/events"));
      if (falls_behind)
        for (int i = 0; i < 40; ++i) co_await asio::post(executor, asio::use_awaitable);
      auto refuse = [](std::string_view) { throw Error("the reader has no room"); };
      for (int i = 0; i < 2; ++i) {
        try {
          while (co_await response.read_some(refuse)) {
          }
          seen.push_back("ended");
        } catch (const std::exception& e) {
          seen.push_back(error_text(e));
        }
      }
      co_return seen;
    });
    EXPECT_THAT(got, ::testing::ElementsAre("the reader has no room", "the reader has no room"));
    server.wait_for_disconnects(1);
  }
}

}  // namespace
}  // namespace halvane::runtime
