#include "providers/sse.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "testing/fake_http_server.hpp"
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
