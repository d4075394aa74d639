/*
 * Drives the HTTP client end to end against servers on loopback and checks what the caller sees:
 * chunks, status, headers, error text and the fate of the connection. A test sets up its server
 * and its routes before it makes a Runtime, so the runtime, and the transfers on it, go away
 * before the server does. Requests run as coroutines under block_on(), or as spawned tasks where
 * the test has to abort or outlive them. Tests that need only the final result go through fetch(),
 * which turns exceptions into text. Tests about timing wait for a signal from the server or the
 * reader before they act, so that the cancel falls in the phase they mean to check.
 */
#include "runtime/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/loopback_listener.hpp"
#include "testing/temp_dir.hpp"
#include "util/error.hpp"

namespace halvane::runtime {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using testing::Chunk;
using testing::Ending;
using testing::FakeHttpServer;
using testing::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the request to its end and gives the whole body, or the error text.
struct Outcome {
  // Stays 0 when send() itself failed, because no head came in.
  int status = 0;
  std::string body;
  // Empty means that both the head and the whole body arrived.
  std::string error;
  std::string effective_url;
  std::optional<std::string> location;
};

// The fields are filled in step with the exchange: status, address and location once send()
// returns, the body only after read_all() succeeds. A response that breaks off midway thus gives
// its real status together with an error and an empty body. The coroutine may capture by
// reference, as block_on() returns only when it has finished.
Outcome fetch(Runtime& rt, HttpRequest request, HttpClient client = {}) {
  return rt.block_on([&]() -> awaitable<Outcome> {
    Outcome out;
    try {
      auto response = co_await client.send(std::move(request));
      out.status = response.status();
      out.effective_url = response.effective_url();
      out.location = response.header("location");
      // 1 MiB is the cap for every test that uses this helper; a longer body would come back as an
      // error.
      out.body = co_await response.read_all(1 << 20);
    } catch (const std::exception& e) {
      out.error = error_text(e);
    }
    co_return out;
  });
}

TEST(HttpClient, HandsOverTheFirstChunksBeforeTheResponseEnds) {
  FakeHttpServer server;
  server.on("GET", "/events",
            Reply::stream({"data: one\n\n", "data: two\n\n"}, 0ms, "text/event-stream")
                .ending_with(Ending::stall));
  Runtime rt;
  auto got = rt.block_on([&]() -> awaitable<std::vector<std::string>> {
    auto response = co_await HttpClient().send(HttpRequest::get(server.url() + "/events"));
    std::vector<std::string> seen{std::to_string(response.status()),
                                  response.header("Content-Type").value_or("")};
    std::string text;
    // Each event is 11 bytes long, so 22 bytes are both of them. The loop counts bytes because the
    // two may arrive joined in one chunk or apart, and it cannot wait for the end of the body,
    // which this server never sends.
    while (text.size() < 22) {
      auto chunk = co_await response.next_chunk();
      if (!chunk) break;
      text += *chunk;
    }
    seen.push_back(text);
    co_return seen;  // the server still holds the body open; the response cancels it
  });
  EXPECT_THAT(got, ::testing::ElementsAre("200", "text/event-stream", "data: one\n\ndata: two\n\n"));
}

TEST(HttpClient, CancellingStopsTheTransfer) {
  // A stream that would run for minutes: the server notices the client
  // leaving at its next write.
  std::vector<std::string> pieces(5000, std::string(100, 'x') + "\n");
  struct Case {
    const char* name;
    bool abort_task;  // else: the response is destroyed
  };
  for (const Case& c : {Case{"abort", true}, Case{"destroy", false}}) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.on("GET", "/slow", Reply::stream(pieces, 20ms, "application/x-ndjson"));
    Runtime rt;
    // Tells the test thread that the first chunk has been read. Without it the abort could strike
    // while send() still waits for the head, and the body phase would go unchecked.
    auto [first_tx, first_rx] = oneshot<bool>();
    // The sender is moved into the closure, and using it up there needs a mutable lambda. The rest
    // is captured by reference, which holds because both branches below wait for the task within
    // the same pass of the loop.
    auto task = rt.spawn([&, tx = std::move(first_tx)]() mutable -> awaitable<std::string> {
      auto response = co_await HttpClient().send(HttpRequest::get(server.url() + "/slow"));
      auto chunk = co_await response.next_chunk();
      std::string first = chunk.value_or("");
      tx.send(true);
      if (!c.abort_task) co_return first;  // destroys the response
      // Has no exit of its own: the abort surfaces as an exception from the co_await and unwinds
      // the response with the frame.
      for (;;) co_await response.next_chunk();
    });
    rt.block_on([&]() -> awaitable<void> { co_await first_rx.recv(); });
    if (c.abort_task) {
      task.abort();
      EXPECT_THROW(task.wait_blocking(), Aborted);
    } else {
      // Only the start is compared, since how the stream is cut into chunks is not fixed.
      EXPECT_THAT(task.wait_blocking(), StartsWith("xxx"));
    }
    // The runtime is still alive here, so the disconnect must come from the cancelled transfer and
    // not from the teardown of the loop.
    server.wait_for_disconnects(1);
  }
}

TEST(HttpClient, AReaderThatFallsBehindHoldsTheServerBack) {
  // Far more than the socket buffers and the client's queue hold together.
  constexpr std::size_t pieces = 192;
  // 192 pieces of 256 KiB make 48 MiB in all.
  constexpr std::size_t piece = 256 * 1024;
  FakeHttpServer server;
  Reply reply;
  reply.chunked = false;
  for (std::size_t i = 0; i < pieces; ++i) reply.chunks.push_back({0ms, std::string(piece, 'p')});
  server.on("GET", "/large", std::move(reply));
  Runtime rt;
  auto got = rt.block_on([&]() -> awaitable<std::vector<std::size_t>> {
    auto response = co_await HttpClient().send(HttpRequest::get(server.url() + "/large"));
    auto first = co_await response.next_chunk();
    // The size of the first chunk counts too, or the total at the end would fall short.
    std::size_t received = first ? first->size() : 0;
    // Without back-pressure the whole body would be written by now.
    co_await sleep(std::chrono::milliseconds(300));
    // Taken while nobody reads: the transfer's queue has reached its limit, on_body() has paused
    // libcurl, and the server's writes block once the socket buffers are full.
    std::size_t sent_while_paused = server.bytes_sent();
    while (auto chunk = co_await response.next_chunk()) received += chunk->size();
    std::vector<std::size_t> out{sent_while_paused, received};
    co_return out;
  });
  // Half is 24 MiB. The bound is loose on purpose, because the size of the socket buffers differs
  // between systems.
  EXPECT_LT(got[0], pieces * piece / 2);
  // Pausing and resuming may neither lose nor repeat a byte: all 50331648 must arrive.
  EXPECT_EQ(got[1], pieces * piece);
}

TEST(HttpClient, AbortWhileTheServerIsSilentReturns) {
  FakeHttpServer server;
  server.on("GET", "/silent", Reply::silence());
  Runtime rt;
  auto task = rt.spawn([&]() -> awaitable<int> {
    auto response = co_await HttpClient().send(HttpRequest::get(server.url() + "/silent"));
    co_return response.status();
  });
  // Once the server has the request, the task can only be waiting for a head that won't come,
  // which is the wait that the abort has to break.
  server.wait_for_requests(1);
  task.abort();
  EXPECT_THROW(task.wait_blocking(), Aborted);
}

// The connections this process holds open to a server on loopback `port`
// (sockets whose remote end is that port).
std::size_t connections_to(int port) {
  // Two tables are joined here. The kernel's TCP table gives the inodes of sockets whose remote
  // port matches, and the links under /proc/self/fd tell which of those this process still has
  // open. The server's own ends live in the same process but are not counted, since their remote
  // port is the client's. The table lists IPv4 sockets only, which is enough for 127.0.0.1.
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char remote_port[8];
  // The table writes ports as four upper-case hex digits after the address: port 8080 is ":1F90".
  // The colon keeps the match from starting inside the address.
  std::snprintf(remote_port, sizeof remote_port, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (remote.ends_with(remote_port)) inodes.insert("socket:[" + inode + "]");
  }
  std::size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Other threads may close a descriptor between the listing and this call. With an error code
    // such an entry is skipped instead of ending the count with an exception.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && inodes.count(target.string())) ++n;
  }
  return n;
}

TEST(HttpClient, DestroyingTheRuntimeMidStreamStopsTheTransfer) {
  FakeHttpServer server;
  server.on("GET", "/events",
            Reply::stream({"data: one\n\n"}, 0ms, "text/event-stream").ending_with(Ending::stall));
  // Held by pointer so that the test can destroy the runtime while the task handle and the server
  // live on.
  auto rt = std::make_unique<Runtime>();
  std::promise<void> reading;
  // The task keeps the response and waits for more of the body when the
  // runtime goes away under it.
  auto task = rt->spawn([&]() -> awaitable<void> {
    auto response = co_await HttpClient().send(HttpRequest::get(server.url() + "/events"));
    auto first = co_await response.next_chunk();
    EXPECT_TRUE(first.has_value());
    // Signalled only after the first chunk, so the connection is known to be open and the body
    // begun when the test thread goes on.
    reading.set_value();
    co_await response.next_chunk();
  });
  reading.get_future().wait();
  // Shows that the counting finds the connection at all; without this the zero further down would
  // prove nothing.
  EXPECT_EQ(connections_to(server.port()), 1u);
  rt.reset();
  // The transfer was stopped, and its connection closed, before the context
  // (and the services its reader is resumed through) was freed.
  EXPECT_EQ(connections_to(server.port()), 0u);
  // The handle outlives the runtime, and waiting on it must report an error rather than block for
  // a task that can no longer run.
  EXPECT_THROW(task.wait_blocking(), Error);
}

TEST(HttpClient, SendCompletesOnceTheHeadIsInEvenWhenTheBodyStalls) {
  FakeHttpServer server;
  server.on("GET", "/slow", Reply::stream({}, 0ms, "text/event-stream").with_header("X-Seen", "yes").ending_with(Ending::stall));
  // The redirect's own head is complete first, but it has a Location that libcurl is about to
  // follow, so is_final_head() passes over it and send() goes on waiting for the head of /slow.
  server.on("GET", "/moved", Reply::redirect(302, "/slow"));
  Runtime rt;
  for (const char* path : {"/slow", "/moved"}) {
    auto got = rt.block_on([&]() -> awaitable<std::string> {
      // Without a limit: a send that waited for the first body byte would
      // wait as long as the server stalls.
      auto response = co_await HttpClient().send(HttpRequest::get(server.url() + path));
      co_return std::to_string(response.status()) + " " + response.header("x-seen").value_or("") + " " +
          response.effective_url();
    });
    EXPECT_EQ(got, "200 yes " + server.url() + "/slow") << path;
  }
}

TEST(HttpClient, AnOversizedHeaderLineGetsAClearError) {
  FakeHttpServer server;
  // 1 MiB in one line, far over libcurl's limit of 102400 bytes. libcurl reports this as running
  // out of memory; failure_of() turns that into the text expected here as long as no head has been
  // published.
  server.on("GET", "/big", Reply::text(200, "x").with_header("X-Big", std::string(1 << 20, 'h')));
  Runtime rt;
  auto out = fetch(rt, HttpRequest::get(server.url() + "/big"));
  EXPECT_EQ(out.error,
            "request to " + server.url() + "/big failed: a header line of the response is longer than 102400 bytes");
}

TEST(HttpClient, ReportsARefusedConnection) {
  int port;
  {
    // Opened and closed again just to learn a port number on which nothing listens any more.
    FakeHttpServer closed;
    port = closed.port();
  }
  Runtime rt;
  auto url = "http://127.0.0.1:" + std::to_string(port);
  // The query must not show up in the error: shown_url() cuts the address at the first "?" or "#",
  // so the text names only the path /x.
  auto out = fetch(rt, HttpRequest::get(url + "/x?key=secret"));
  EXPECT_THAT(out.error, StartsWith("request to " + url + "/x failed: Failed to connect to 127.0.0.1 port " +
                                    std::to_string(port)));
  EXPECT_THAT(out.error, HasSubstr("Couldn't connect to server"));
  EXPECT_THAT(out.error, ::testing::Not(HasSubstr("secret")));
}

TEST(HttpClient, GivesAnErrorStatusWithItsBodyAndPhrase) {
  FakeHttpServer server;
  server.on("POST", "/v1/chat", Reply::json(500, R"({"error":"boom"})"));
  Runtime rt;
  auto out = fetch(rt, HttpRequest::post(server.url() + "/v1/chat").with_json("{}"));
  // An error status is an ordinary response, not an exception: the caller gets the status and can
  // still read the body that explains it.
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.body, R"({"error":"boom"})");
  EXPECT_EQ(status_text(out.status), "500 Internal Server Error");
}

TEST(HttpClient, StatusTexts) {
  struct Case {
    int code;
    const char* text;
  };
  // A code without a known phrase, such as 599, still gives a text that starts with the number.
  for (const Case& c : {Case{200, "200 OK"}, Case{404, "404 Not Found"},
                        Case{429, "429 Too Many Requests"}, Case{403, "403 Forbidden"},
                        Case{599, "599 <unknown status code>"}}) {
    EXPECT_EQ(status_text(c.code), c.text);
  }
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
}

TEST(HttpClient, SendsHeadersBearerAndJsonBodyAsGiven) {
  FakeHttpServer server;
  server.on("POST", "/v1/messages", Reply::json(200, "{}"));
  Runtime rt;
  // The accented letter takes more than one byte in UTF-8, so the comparison below also shows that
  // the length is counted in bytes and the text is passed on unchanged.
  const std::string json = R"({"model":"m","messages":[{"role":"user","content":"hé"}]})";
  auto out = fetch(rt, HttpRequest::post(server.url() + "/v1/messages?beta=true")
                           .with_header("anthropic-version", "2023-06-01")
                           .with_bearer("sk-test-123")
                           .with_json(json));
  EXPECT_EQ(out.error, "");
  auto log = server.wait_for_requests(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer sk-test-123");
  EXPECT_EQ(log[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  // prepare() adds an "Expect:" line without a value, which makes libcurl leave that header out
  // and send the body without waiting for a 100 reply.
  EXPECT_EQ(log[0].header("expect"), std::nullopt);
  EXPECT_EQ(log[0].body, json);
}

TEST(HttpClient, RefusesHeaderTextThatWouldSplitTheHeader) {
  FakeHttpServer server;
  Runtime rt;
  struct Case {
    HttpRequest request;
    const char* error;
  };
  std::vector<Case> cases;
  // Building the request accepts the text; the refusal comes out of send(), and fetch() catches it
  // there.
  cases.push_back({HttpRequest::get(server.url()).with_bearer("k\r\nX-Evil: 1"),
                   "invalid value for HTTP header Authorization: control characters"});
  cases.push_back({HttpRequest::get(server.url()).with_header("X-A\nB", "1"),
                   "invalid HTTP header name \"X-A\nB\""});
  for (auto& c : cases) {
    EXPECT_EQ(fetch(rt, std::move(c.request)).error, c.error);
  }
  // The refusal has to come before anything is sent, so the server must have seen no request from
  // either case.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAskedAndOnlyToHttp) {
  FakeHttpServer server;
  server.on("GET", "/old", Reply::redirect(302, "/new"));
  server.on("GET", "/new", Reply::text(200, "here"));
  server.on("GET", "/file", Reply::redirect(301, "file:///etc/passwd"));
  Runtime rt;

  auto followed = fetch(rt, HttpRequest::get(server.url() + "/old"));
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "here");
  EXPECT_EQ(followed.effective_url, server.url() + "/new");

  auto kept = fetch(rt, HttpRequest::get(server.url() + "/old").without_redirects());
  EXPECT_EQ(kept.status, 302);
  // The header is given as the server wrote it, still relative; it is not resolved against the
  // request's address.
  EXPECT_EQ(kept.location, "/new");
  EXPECT_EQ(kept.effective_url, server.url() + "/old");

  // libcurl is limited to http and https for redirects as well, so the file address is never
  // opened. The error names the address first asked for, not the target.
  auto refused = fetch(rt, HttpRequest::get(server.url() + "/file"));
  EXPECT_THAT(refused.error, StartsWith("request to " + server.url() + "/file failed: "));
  EXPECT_THAT(refused.error, HasSubstr("file"));
}

TEST(HttpClient, TimeLimitCoversTheWholeExchange) {
  FakeHttpServer server;
  server.on("GET", "/silent", Reply::silence());
  server.on("GET", "/half", Reply::stream({"start\n"}, 0ms, "text/plain").ending_with(Ending::stall));
  Runtime rt;

  // No head arrives here, so the error speaks of the request; in the second half the head is in,
  // and the error speaks of reading the response.
  auto silent = fetch(rt, HttpRequest::get(server.url() + "/silent").with_timeout(200ms));
  EXPECT_THAT(silent.error, StartsWith("request to " + server.url() + "/silent failed: "));
  EXPECT_THAT(silent.error, HasSubstr("timed out"));

  // The headers must come in before the limit ends for the body to be cut.
  auto half = testing::with_growing_limit(
      [&](std::chrono::milliseconds limit) {
        // A full run leaves two entries, the first chunk and then the error. If the limit ends
        // before the first chunk is in, the error is the only entry, and the predicate below tells
        // that run from a full one.
        return rt.block_on([&]() -> awaitable<std::vector<std::string>> {
          std::vector<std::string> seen;
          try {
            auto response = co_await HttpClient().send(HttpRequest::get(server.url() + "/half").with_timeout(limit));
            auto first = co_await response.next_chunk();
            seen.push_back(first.value_or("end"));
            co_await response.next_chunk();
            seen.push_back("no error");
          } catch (const std::exception& e) {
            seen.push_back(error_text(e));
          }
          co_return seen;
        });
      },
      [](const std::vector<std::string>& seen) { return seen.size() == 2; });
  // When no run got as far as the body, the single entry is the error, and it is printed to show
  // why.
  ASSERT_EQ(half.size(), 2u) << half[0];
  EXPECT_EQ(half[0], "start\n");
  EXPECT_THAT(half[1], StartsWith("reading the response from " + server.url() + "/half failed: "));
  EXPECT_THAT(half[1], HasSubstr("timed out"));
}

TEST(HttpClient, ReportsAnEarlyCloseAsAnError) {
  struct Case {
    const char* name;
    bool chunked;
  };
  for (const Case& c : {Case{"chunked", true}, Case{"content-length", false}}) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    Reply reply = Reply::stream({"part one\n", "part two\n"}, 0ms, "application/x-ndjson")
                      .ending_with(Ending::close);
    // Both framings are tried because the client notices the cut differently: a chunked body lacks
    // its closing chunk, a body with a declared length has too few bytes. Taken for a normal end,
    // either would pass off half a reply as whole.
    reply.chunked = c.chunked;
    server.on("POST", "/api/chat", reply);
    Runtime rt;
    auto out = fetch(rt, HttpRequest::post(server.url() + "/api/chat").with_json("{}"));
    // The status was stored before the body failed, so it survives next to the error.
    EXPECT_EQ(out.status, 200);
    EXPECT_THAT(out.error,
                StartsWith("reading the response from " + server.url() + "/api/chat failed: "));
  }
}

TEST(HttpClient, CapsTheBodySize) {
  FakeHttpServer server;
  server.on("GET", "/big", Reply::text(200, std::string(10000, 'b')));
  server.on("GET", "/error", Reply::text(503, std::string(5000, 'e')));
  Runtime rt;
  auto got = rt.block_on([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    HttpClient client;
    auto big = co_await client.send(HttpRequest::get(server.url() + "/big"));
    try {
      // 10000 bytes against a cap of 1000 must throw rather than return a shortened body.
      co_await big.read_all(1000);
      seen.push_back("no error");
    } catch (const std::exception& e) {
      seen.push_back(error_text(e));
    }
    auto whole = co_await client.send(HttpRequest::get(server.url() + "/big"));
    // The cap is inclusive: a body of exactly 10000 bytes passes a limit of 10000.
    std::string all = co_await whole.read_all(10000);
    seen.push_back(std::to_string(all.size()));
    auto error = co_await client.send(HttpRequest::get(server.url() + "/error"));
    // Unlike read_all(), this takes the first 400 of the 5000 bytes and doesn't treat the rest as
    // an error.
    std::string start = co_await error.read_prefix(400);
    seen.push_back(start);
    co_return seen;
  });
  EXPECT_THAT(got, ::testing::ElementsAre("response body exceeds 1000 bytes", "10000",
                                          std::string(400, 'e')));
}

// With one thread the loop runs on the context itself; with several, on a
// strand of its own, while the readers run beside it on theirs.
TEST(HttpClient, RunsManyTransfersAtOnceOnOneLoop) {
  // Streams that only finish together: each one's pieces are spread over
  // the others' time, so the loop interleaves all of them.
  constexpr int transfers = 24;
  FakeHttpServer server;
  server.on("GET", "/s", Reply::stream({"a", "b", "c", "d"}, 5ms, "text/plain"));
  // 3 MiB per body, so the large transfers keep the loop busy while the small paced streams need
  // their turns.
  server.on("GET", "/big", Reply::text(200, std::string(3 << 20, 'x')));
  for (const std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    Runtime rt(RuntimeOptions{.worker_threads = threads});
    auto got = rt.block_on([&]() -> awaitable<std::vector<std::string>> {
      std::vector<Task<std::string>> tasks;
      auto executor = co_await asio::this_coro::executor;
      for (int i = 0; i < transfers; ++i) {
        // The index is captured by value because the loop moves on before the task runs. Every
        // fourth request, starting with 0, takes the large body: 6 of the 24, with 18 paced
        // streams beside them.
        tasks.push_back(spawn(executor, [&server, i]() -> awaitable<std::string> {
          auto response = co_await HttpClient().send(HttpRequest::get(server.url() + (i % 4 ? "/s" : "/big")));
          std::string body = co_await response.read_all(4 << 20);
          co_return i % 4 ? body : std::to_string(body.size());
        }));
      }
      std::vector<std::string> bodies;
      // Joined in the order of spawning, so entry i belongs to request i whichever finishes first.
      for (auto& task : tasks) bodies.push_back(co_await task.join());
      co_return bodies;
    });
    ASSERT_EQ(got.size(), static_cast<std::size_t>(transfers));
    for (int i = 0; i < transfers; ++i) EXPECT_EQ(got[i], i % 4 ? "abcd" : std::to_string(3 << 20)) << i;
  }
}

// An HTTP/1.1 server that keeps connections alive (the fake server never
// does) and drops each one, without a word, after `per_connection` replies,
// so the client finds a kept connection dead when it comes back to it.
class KeepAliveServer {
 public:
  // The thread starts last, when the listener is open and the port is known; serve() uses the
  // listener from its first step.
  explicit KeepAliveServer(int per_connection) : per_connection_(per_connection) {
    listener_ = testing::listen_on_loopback(16, port_, "keep-alive server");
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down makes the blocked accept4() fail, which ends serve(). The
  // descriptor is closed only after the join, so the thread never works with a freed number. The
  // join also waits for a connection still being served, so clients must have closed theirs first;
  // the test gets this by declaring its runtime after the server.
  ~KeepAliveServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  // Serves one connection at a time, and a second client waits until the first connection is
  // dropped. A request is taken to end at the blank line after its headers, so only requests
  // without a body fit.
  void serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      std::string pending;
      char piece[4096];
      // Counts finished replies, not passes: a pass that only reads more bytes leaves the count as
      // it is.
      for (int served = 0; served < per_connection_;) {
        auto end = pending.find("\r\n\r\n");
        if (end == std::string::npos) {
          ssize_t n = ::recv(fd, piece, sizeof piece, 0);
          if (n <= 0) break;
          pending.append(piece, static_cast<std::size_t>(n));
          continue;
        }
        // Removes just the request being answered; bytes of a following one stay in the buffer for
        // the next pass.
        pending.erase(0, end + 4);
        // The number runs on across connections, so with three replies each the second connection
        // begins with "reply 4".
        std::string body = "reply " + std::to_string(++replies_);
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
        // and end the whole test process.
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
        ++served;
      }
      ::close(fd);
    }
  }

  const int per_connection_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the test thread reads it while the server thread may be counting.
  std::atomic<int> connections_{0};
  int replies_ = 0;  // the server thread's
  std::thread thread_;
};

TEST(HttpClient, ReusesAKeptConnectionAndRecoversWhenThePeerDroppedIt) {
  KeepAliveServer server(3);
  Runtime rt;
  // Other descriptors come and go on the loop meanwhile: the number of a
  // dropped connection is soon another's, and must not be watched for it.
  auto bodies = rt.block_on([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    HttpClient client;
    for (int i = 0; i < 12; ++i) {
      int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto response = co_await client.send(HttpRequest::get(server.url() + "/" + std::to_string(i)));
      // The body is read to its end, since libcurl can keep a connection for reuse only once the
      // response on it is complete.
      out.push_back(co_await response.read_all(1 << 10));
      ::close(spare);
    }
    co_return out;
  });
  ASSERT_EQ(bodies.size(), 12u);
  // Request i must get reply i + 1. A request answered twice on the server's side, say by a
  // needless retry, would shift every later number.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(bodies[i], "reply " + std::to_string(i + 1)) << i;
  // 12 requests at 3 per connection make 4: requests 0 to 2 share the first, and request 3 finds
  // it dropped and opens the second. A higher count would mean that kept connections were not
  // reused.
  EXPECT_EQ(server.connections(), 4);
}

TEST(HttpClient, SpeaksTlsWithATrustedCertificate) {
  testing::TempDir dir;
  // Makes a self-signed certificate with the openssl command, which must be installed. The key has
  // no passphrase, so the server can load it unattended, and the address is entered as an IP
  // subject alternative name because the client connects by address and not by host name.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
      "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  FakeHttpServer server(testing::TlsFiles{(dir / "cert.pem").string(), (dir / "key.pem").string()});
  server.on("GET", "/api/auth/me", Reply::json(200, R"({"email":"a@b.c"})"));
  Runtime rt;

  HttpClientOptions trusting;
  // A self-signed certificate is its own issuer, so naming it as the CA file is enough for
  // verification to succeed.
  trusting.ca_file = (dir / "cert.pem").string();
  auto ok = fetch(rt, HttpRequest::get(server.url() + "/api/auth/me"), HttpClient(trusting));
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"email":"a@b.c"})");

  // The same server and route with default options: only the missing CA file differs, so the
  // failure must come from checking the certificate.
  auto untrusted = fetch(rt, HttpRequest::get(server.url() + "/api/auth/me"));
  EXPECT_THAT(untrusted.error, StartsWith("request to " + server.url() + "/api/auth/me failed: "));
  EXPECT_THAT(untrusted.error, HasSubstr("certificate"));
}

}  // namespace
}  // namespace halvane::runtime
