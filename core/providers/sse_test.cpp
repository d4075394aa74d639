#include "providers/sse.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/loopback_listener.hpp"
#include "testing/provider_chat.hpp"
#include "util/error.hpp"

namespace halvane::sse {
namespace {

using testing::run;

using testing::Ending;
using testing::FakeHttpServer;
using testing::Reply;
using namespace std::chrono_literals;

// The next line, reading on as the providers' pump does; none at the end.
asio::awaitable<std::optional<std::string>> next_line(Lines& lines) {
  std::optional<std::string> taken;
  const Lines::Taker take = [&taken](std::string_view line) {
    taken.emplace(line);
    return false;
  };
  for (;;) {
    if (auto line = lines.ready_line()) co_return std::string(*line);
    if (lines.finished()) co_return std::nullopt;
    co_await lines.read_lines(take);
    if (taken) co_return taken;
  }
}

// Every line of the reply at `url`, then "<end>", or "<error: ...>".
std::vector<std::string> read_lines(const std::string& url) {
  return run([url]() -> asio::awaitable<std::vector<std::string>> {
    runtime::HttpClient client;
    std::vector<std::string> out;
    try {
      Lines lines(co_await client.send(runtime::HttpRequest::get(url)));
      while (auto line = co_await next_line(lines)) out.push_back(*line);
      out.push_back("<end>");
      if (co_await next_line(lines)) out.push_back("<line after the end>");
    } catch (const std::exception& e) {
      out.push_back("<error: " + error_text(e) + ">");
    }
    co_return out;
  });
}

// The text check() fails with for the reply at `url`, or "passed <status>".
std::string check_text(const std::string& url, CheckLimits limits = {}) {
  return run([url, limits]() -> asio::awaitable<std::string> {
    runtime::HttpClient client;
    auto response = co_await client.send(runtime::HttpRequest::get(url));
    try {
      auto passed = co_await check(std::move(response), limits);
      co_return "passed " + std::to_string(passed.status());
    } catch (const std::exception& e) {
      co_return error_text(e);
    }
  });
}

TEST(SseLines, LinesArriveWholeWhateverTheChunks) {
  FakeHttpServer server;
  std::string body = "data: caf\xc3\xa9\r\n\r\n: comment\n \n\n\xff\n  last  ";
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  server.on("GET", "/bytes", Reply::stream(bytes, 0ms, "text/event-stream"));
  server.on("GET", "/whole", Reply::text(200, body));
  server.on("GET", "/blank", Reply::text(200, "\r\n\n\r"));
  server.on("GET", "/empty", Reply::text(200, ""));
  const std::vector<std::string> expected = {"data: caf\xc3\xa9", ": comment", " ", "\xef\xbf\xbd", "last", "<end>"};
  EXPECT_EQ(read_lines(server.url() + "/bytes"), expected);
  EXPECT_EQ(read_lines(server.url() + "/whole"), expected);
  EXPECT_EQ(read_lines(server.url() + "/blank"), std::vector<std::string>{"<end>"});
  EXPECT_EQ(read_lines(server.url() + "/empty"), std::vector<std::string>{"<end>"});
}

TEST(SseLines, ACutBodyIsAReadErrorAfterTheLinesBefore) {
  FakeHttpServer server;
  server.on("GET", "/cut", Reply::stream({"one\n", "tw"}, 1ms, "text/event-stream").ending_with(Ending::close));
  auto lines = read_lines(server.url() + "/cut");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1].rfind("<error: reading the response from " + server.url() + "/cut failed", 0), 0u) << lines[1];
}

TEST(SseLines, AnEndlessLineFailsInsteadOfFillingMemory) {
  FakeHttpServer server;
  std::vector<std::string> pieces(40, std::string(1 << 16, 'x'));
  server.on("GET", "/long", Reply::stream(pieces, 0ms, "text/event-stream"));
  auto got = run([url = server.url() + "/long"]() -> asio::awaitable<std::string> {
    runtime::HttpClient client;
    Lines lines(co_await client.send(runtime::HttpRequest::get(url)), 1 << 20);
    try {
      while (co_await next_line(lines)) {
      }
    } catch (const std::exception& e) {
      co_return error_text(e);
    }
    co_return "no error";
  });
  EXPECT_EQ(got, "a line of the reply is longer than 1048576 bytes");
}

// "/stall": a line, then a body that stays open without another byte.
void serve_one_line_then_stall(FakeHttpServer& server) {
  Reply reply;
  reply.content_type = "text/event-stream";
  reply.chunks.push_back({0ms, "one\n"});
  reply.ending = Ending::stall;
  server.on("GET", "/stall", reply);
}

// Only the waits count: time that passes while the reader is busy between
// two reads never ends the body, and a wait that lasts the limit does.
TEST(SseLines, TheIdleLimitCountsOnlyTheWaits) {
  FakeHttpServer server;
  serve_one_line_then_stall(server);

  runtime::Runtime rt;
  auto& time = runtime::ManualTime::install(rt.context());
  auto task = rt.spawn([&time, url = server.url() + "/stall"]() -> asio::awaitable<std::string> {
    runtime::HttpClient client;
    Lines lines(co_await client.send(runtime::HttpRequest::get(url)), LineBuffer::default_max_line, 1s);
    auto first = co_await next_line(lines);
    if (first != "one") co_return "first line: " + first.value_or("(none)");
    time.advance(3s);  // no wait is under way
    try {
      co_await next_line(lines);
      co_return std::string("a line after the stall");
    } catch (const std::exception& e) {
      co_return error_text(e);
    }
  });
  // The limit's alarm, set with the first wait, has rung during the second
  // and set itself for that wait's limit.
  time.wait_until([](std::size_t started, std::size_t sleepers) { return started == 2 && sleepers == 1; });
  time.advance(999ms);
  EXPECT_FALSE(task.is_finished());
  time.advance(1ms);
  EXPECT_EQ(task.wait_blocking(), "the reply stopped arriving: timed out after 1000 ms");
  EXPECT_EQ(time.sleepers(), 0u);
  server.stop();
}

// A peer that answers one request with a chunked head, then sends each
// piece when the test says so.
class HandDrivenPeer {
 public:
  HandDrivenPeer() : listener_(testing::listen_on_loopback(1, port_, "the peer")) {}
  ~HandDrivenPeer() {
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/s"; }
  // Takes the connection, reads the request's head and answers it.
  void answer() {
    connection_ = ::accept(listener_, nullptr, nullptr);
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(connection_, &c, 1) == 1) head += c;
    write_all("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  }
  void send(std::string_view piece) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    write_all(std::string(size) + std::string(piece) + "\r\n");
  }

 private:
  void write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(connection_, data.data(), data.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::uint16_t port_ = 0;
  int listener_;
  int connection_ = -1;
};

// One wait can take many pieces: the limit counts from the last of them,
// not from the start of the wait.
TEST(SseLines, TheIdleLimitCountsFromTheLastPieceOfAWait) {
  HandDrivenPeer peer;
  runtime::Runtime rt;
  auto& time = runtime::ManualTime::install(rt.context());
  constexpr int ended = 1000;
  std::atomic<int> taken{0};  // lines, or `ended` once the reading is over
  auto task = rt.spawn([&taken, url = peer.url()]() -> asio::awaitable<std::string> {
    runtime::HttpClient client;
    Lines lines(co_await client.send(runtime::HttpRequest::get(url)), LineBuffer::default_max_line, 1s);
    const Lines::Taker take = [&taken](std::string_view) {
      taken.fetch_add(1);
      taken.notify_all();
      return true;  // one read for the whole body
    };
    std::string outcome = "the body ended";
    try {
      while (!lines.finished()) co_await lines.read_lines(take);
    } catch (const std::exception& e) {
      outcome = error_text(e);
    }
    taken.store(ended);
    taken.notify_all();
    co_return outcome;
  });
  // Until the n-th line is taken or the reading is over.
  auto lines_taken = [&taken](int n) {
    for (int seen = taken.load(); seen < n; seen = taken.load()) taken.wait(seen);
    return taken.load();
  };
  peer.answer();
  peer.send("a\n");
  ASSERT_EQ(lines_taken(1), 1);
  time.wait_until([](std::size_t started, std::size_t sleepers) { return started == 1 && sleepers == 1; });
  time.advance(600ms);
  peer.send("b\n");
  ASSERT_EQ(lines_taken(2), 2);
  // The alarm rings at 1 s, 0.6 s after the last piece: the reading goes on.
  time.advance(600ms);
  peer.send("c\n");
  ASSERT_EQ(lines_taken(3), 3) << task.wait_blocking();
  // 0.999 s after the last piece the alarm has set itself for 1 s after it.
  time.advance(999ms);
  time.wait_until([](std::size_t, std::size_t sleepers) { return sleepers == 1; });
  EXPECT_FALSE(task.is_finished());
  time.advance(1ms);
  EXPECT_EQ(task.wait_blocking(), "the reply stopped arriving: timed out after 1000 ms");
}

// The same limit on the real clock: a body that stalls ends with it.
TEST(SseLines, AStalledBodyEndsAtTheIdleLimitOnTheRealClock) {
  FakeHttpServer server;
  serve_one_line_then_stall(server);
  auto got = run([url = server.url() + "/stall"]() -> asio::awaitable<std::string> {
    runtime::HttpClient client;
    Lines lines(co_await client.send(runtime::HttpRequest::get(url)), LineBuffer::default_max_line, 50ms);
    try {
      while (co_await next_line(lines)) {
      }
    } catch (const std::exception& e) {
      co_return error_text(e);
    }
    co_return std::string("the body ended");
  });
  EXPECT_EQ(got, "the reply stopped arriving: timed out after 50 ms");
  server.stop();
}

TEST(SseCheck, ErrorTextsCarryTheStatusAndTheStartOfTheBody) {
  FakeHttpServer server;
  std::string e_acute = "\xc3\xa9";
  std::string long_body;
  for (int i = 0; i < 1000; ++i) long_body += e_acute;
  std::string kept;
  for (int i = 0; i < 400; ++i) kept += e_acute;
  server.on("GET", "/500", Reply::text(500, ""));
  server.on("GET", "/404", Reply::json(404, R"({"error":"no such model"})"));
  server.on("GET", "/long", Reply::text(429, long_body));
  server.on("GET", "/latin1", Reply::text(400, "caf\xe9", "text/plain; charset=ISO-8859-1"));
  server.on("GET", "/bad-utf8", Reply::text(502, "a\xff" "b"));
  server.on("GET", "/299", Reply::text(299, "x"));
  server.on("GET", "/204", Reply::text(204, ""));
  server.on("GET", "/200", Reply::text(200, "fine"));
  EXPECT_EQ(check_text(server.url() + "/500"), "HTTP 500 Internal Server Error: ");
  EXPECT_EQ(check_text(server.url() + "/404"), R"(HTTP 404 Not Found: {"error":"no such model"})");
  EXPECT_EQ(check_text(server.url() + "/long"), "HTTP 429 Too Many Requests: " + kept);
  EXPECT_EQ(check_text(server.url() + "/latin1"), "HTTP 400 Bad Request: caf" + e_acute);
  EXPECT_EQ(check_text(server.url() + "/bad-utf8"), "HTTP 502 Bad Gateway: a\xef\xbf\xbd" "b");
  EXPECT_EQ(check_text(server.url() + "/299"), "passed 299");
  EXPECT_EQ(check_text(server.url() + "/204"), "passed 204");
  EXPECT_EQ(check_text(server.url() + "/200"), "passed 200");
  EXPECT_EQ(status_error(599, "x"), "HTTP 599 <unknown status code>: x");
}

TEST(SseCheck, AnErrorBodyThatNeverEndsShowsWhatArrived) {
  FakeHttpServer server;
  Reply stalled = Reply::stream({"overloaded"}, 0ms, "text/plain").ending_with(Ending::stall);
  stalled.status = 503;
  server.on("GET", "/stall", stalled);
  Reply endless = Reply::stream(std::vector<std::string>(64, std::string(4096, 'z')), 1ms, "text/plain");
  endless.status = 500;
  server.on("GET", "/endless", endless);
  // The limit starts with the head, and what follows it must be read first.
  const std::string what_arrived = "HTTP 503 Service Unavailable: overloaded";
  const std::string stalled_text = testing::with_growing_limit(
      [&](std::chrono::milliseconds limit) {
        CheckLimits stall_limits;
        stall_limits.body_time = limit;
        return check_text(server.url() + "/stall", stall_limits);
      },
      [&](const std::string& text) { return text == what_arrived; });
  EXPECT_EQ(stalled_text, what_arrived);
  // The endless body is cut by size, under the default time limit.
  CheckLimits size_limits;
  size_limits.max_body = 8192;
  EXPECT_EQ(check_text(server.url() + "/endless", size_limits), "HTTP 500 Internal Server Error: " + std::string(400, 'z'));
}

}  // namespace
}  // namespace halvane::sse
