// Body sinks: the body written straight into the reader's own buffer, against
// real loopback peers. Interleavings of the loop and the reader are what
// these cases are after, so the racy ones run many times over.
#include "runtime/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/loopback_listener.hpp"
#include "util/error.hpp"

namespace halvane::runtime {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using testing::FakeHttpServer;
using testing::Reply;
using BodySink = HttpResponse::BodySink;

// A body whose every byte tells where it belongs.
std::string patterned(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return body;
}

Reply whole_body(const std::string& body, std::size_t piece) {
  Reply reply;
  reply.chunked = false;
  reply.content_type = "application/octet-stream";
  for (std::size_t at = 0; at < body.size(); at += piece) reply.chunks.push_back({0ms, body.substr(at, piece)});
  return reply;
}

// Lets the loop run meanwhile, so that the body piles up and pauses the
// transfer.
awaitable<void> fall_behind(int turns) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < turns; ++i) co_await asio::post(executor, asio::use_awaitable);
}

TEST(HttpBody, ArrivesWholeAndInOrderAcrossPauses) {
  const std::string body = patterned(6u << 20);
  FakeHttpServer server;
  server.on("GET", "/body", whole_body(body, 64u << 10));
  HttpClientOptions options;
  options.queued_chunks = 1;  // a reader that falls behind pauses the transfer soon
  const HttpClient client(options);
  // Room for several read rounds (joined pieces) to be held at once, so that
  // a gate that closes among them leaves some for the next read.
  options.queued_chunks = 16;
  const HttpClient roomy(options);
  enum class Way { into, some_slowly, some_and_chunks, gated_slowly };
  Runtime rt;
  for (Way way : {Way::into, Way::some_slowly, Way::some_and_chunks, Way::gated_slowly}) {
    SCOPED_TRACE(static_cast<int>(way));
    auto got = rt.block_on([&]() -> awaitable<std::string> {
      const HttpClient& by = way == Way::gated_slowly ? roomy : client;
      auto response = co_await by.send(HttpRequest::get(server.url() + "/body"));
      std::string out;
      const BodySink sink = [&out](std::string_view piece) { out += piece; };
      if (way == Way::into) {
        co_await response.read_into(sink);
        co_return out;
      }
      // Closes after every piece but every fifth, whether the loop gives it
      // or the read hands on what was held: the rest must come next time,
      // in order.
      int pieces = 0;
      const HttpResponse::BodyGate gate = [&](std::string_view piece) {
        out += piece;
        return ++pieces % 5 == 0;
      };
      for (int round = 0;; ++round) {
        if (way == Way::gated_slowly) {
          if (!co_await response.read_while(gate)) break;
        } else if (way == Way::some_and_chunks && round % 2) {
          auto chunk = co_await response.next_chunk();
          if (!chunk) break;
          out += *chunk;
        } else if (!co_await response.read_some(sink, 16u << 10)) {
          break;
        }
        co_await fall_behind(round % 5);
      }
      const bool more = co_await response.read_some(sink);
      EXPECT_FALSE(more);  // the end stays the end
      co_return out;
    });
    ASSERT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
  }
}

struct Refused : std::runtime_error {
  Refused() : std::runtime_error("the sink refuses") {}
};

// What a read threw: "refused" for the sink's own exception, else its text.
template <class Read>
awaitable<std::string> outcome_of(Read& read) {
  try {
    co_await read();
    co_return "no error";
  } catch (const Refused&) {
    co_return "refused";
  } catch (const std::exception& e) {
    co_return error_text(e);
  }
}

TEST(HttpBody, ASinkThatThrowsEndsTheReadAndTheTransfer) {
  // A burst (held for a reader that is busy) and then a stream that would
  // run for seconds: the server notices the client leaving at its next
  // write.
  Reply reply = Reply::stream({}, 0ms, "application/octet-stream");
  for (int i = 0; i < 2000; ++i) reply.chunks.push_back({i < 64 ? 0ms : 1ms, std::string(512, 's')});
  FakeHttpServer server;
  server.on("GET", "/s", std::move(reply));
  enum class Read { into, some, gated };
  struct Case {
    const char* name;
    int refuse_at;     // the sink's call that throws
    Read read;
    bool chunk_first;  // a next_chunk() before: pieces may be held for the sink
  };
  const Case cases[] = {
      {"into, first piece", 1, Read::into, false},
      {"into, later piece", 3, Read::into, true},
      {"some, later piece", 2, Read::some, false},
      {"some after a chunk", 1, Read::some, true},
      {"gated, later piece", 3, Read::gated, false},
      {"gated after a chunk", 2, Read::gated, true},
  };
  constexpr int rounds = 300;
  Runtime rt;
  std::size_t transfers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < rounds; ++i) {
      auto seen = rt.block_on([&]() -> awaitable<std::vector<std::string>> {
        auto response = co_await HttpClient().send(HttpRequest::get(server.url() + "/s"));
        if (c.chunk_first) {
          co_await response.next_chunk();
          co_await fall_behind(3);
        }
        int calls = 0;
        const BodySink sink = [&calls, &c](std::string_view) {
          if (++calls == c.refuse_at) throw Refused();
        };
        // The gate closes at every other piece: the read is taken up again.
        const HttpResponse::BodyGate gate = [&sink, &calls](std::string_view piece) {
          sink(piece);
          return calls % 2 != 0;
        };
        auto read = [&]() -> awaitable<void> {
          if (c.read == Read::into) {
            co_await response.read_into(sink);
          } else if (c.read == Read::some) {
            while (co_await response.read_some(sink)) {
            }
          } else {
            while (co_await response.read_while(gate)) {
            }
          }
        };
        std::vector<std::string> out;
        out.push_back(co_await outcome_of(read));
        auto again = [&]() -> awaitable<void> { co_await response.read_some(sink); };
        out.push_back(co_await outcome_of(again));
        auto chunk = [&]() -> awaitable<void> { co_await response.next_chunk(); };
        out.push_back(co_await outcome_of(chunk));
        out.push_back(calls == c.refuse_at ? "called until it threw" : std::to_string(calls) + " calls");
        co_return out;
      });
      ++transfers;
      ASSERT_EQ(seen, (std::vector<std::string>{"refused", "refused", "refused", "called until it threw"})) << i;
    }
  }
  server.wait_for_disconnects(transfers, 60s);
}

TEST(HttpBody, CancellingWhileTheSinkRunsEndsTheRead) {
  std::vector<std::string> pieces(4000, std::string(256, 'c'));
  FakeHttpServer server;
  server.on("GET", "/s", Reply::stream(pieces, 1ms, "application/octet-stream"));
  struct Case {
    const char* name;
    bool from_the_sink;  // else from the test's thread, while pieces go on arriving
  };
  constexpr int rounds = 100;
  Runtime rt;
  std::size_t transfers = 0;
  for (const Case& c : {Case{"inside the sink", true}, Case{"from another thread", false}}) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < rounds; ++i) {
      auto [go_tx, go_rx] = oneshot<AbortHandle>();
      std::promise<void> first_piece;
      auto task = rt.spawn([&, rx = std::move(go_rx)]() mutable -> awaitable<std::size_t> {
        std::optional<AbortHandle> self = co_await rx.recv();
        auto response = co_await HttpClient().send(HttpRequest::get(server.url() + "/s"));
        std::size_t calls = 0;
        const BodySink sink = [&](std::string_view) {
          if (++calls == 1) first_piece.set_value();
          if (c.from_the_sink && calls == 2) self->abort();
        };
        co_await response.read_into(sink);
        co_return calls;
      });
      go_tx.send(task.abort_handle());
      first_piece.get_future().wait();
      if (!c.from_the_sink) task.abort();
      EXPECT_THROW(task.wait_blocking(), Aborted) << i;
      ++transfers;
    }
  }
  server.wait_for_disconnects(transfers, 60s);
}

// An HTTP/1.1 peer for one request: a head that promises far more body than
// it will send, then `to_send` bytes or, with none, all the client takes.
// It tells when the client holds it back (the socket would block after some
// megabytes) or it has sent all it meant to, and when the client closed.
class BodyPeer {
 public:
  explicit BodyPeer(std::optional<std::size_t> to_send) : to_send_(to_send) {
    listener_ = testing::listen_on_loopback(4, port_, "body peer");
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~BodyPeer() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(listener_);
    ::close(stop_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void wait_until_held_back() { held_back_.get_future().wait(); }
  void wait_until_closed() { closed_.get_future().wait(); }

 private:
  // Waits for `events` on fd or for the stop; false on the stop.
  bool wait_for(int fd, short events) {
    pollfd fds[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return !(fds[1].revents & POLLIN);
  }

  void serve() {
    if (!wait_for(listener_, POLLIN)) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) break;
      if (n > 0) request.append(buffer, static_cast<std::size_t>(n));
      else if (!wait_for(fd, POLLIN)) return (void)::close(fd);
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1073741824\r\n\r\n";
    const std::string block(1u << 20, 'f');
    std::size_t sent = 0;
    bool told = false;
    for (;;) {
      if (out.empty() && (!to_send_ || sent < *to_send_)) {
        out = block.substr(0, to_send_ ? std::min(block.size(), *to_send_ - sent) : block.size());
        sent += out.size();
      }
      if (out.empty()) break;
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN) break;
      if (!told && sent >= (4u << 20)) {
        told = true;
        held_back_.set_value();
      }
      if (!wait_for(fd, POLLOUT)) return (void)::close(fd);
    }
    if (!told) held_back_.set_value();
    // Until the client closes: reading what it might still send.
    for (;;) {
      if (!wait_for(fd, POLLIN | POLLRDHUP)) return (void)::close(fd);
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    }
    ::close(fd);
    closed_.set_value();
  }

  std::optional<std::size_t> to_send_;
  int listener_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::promise<void> held_back_, closed_;
  std::thread thread_;
};

TEST(HttpBody, ShuttingDownWhileASinkReaderWaitsOrThePeerIsHeldBack) {
  struct Case {
    const char* name;
    std::optional<std::size_t> to_send;  // none: as much as the client takes
    bool keeps_reading;                  // waits in read_into, else waits for something else
  };
  for (const Case& c : {Case{"waiting in read_into", 1000, true}, Case{"paused", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    BodyPeer peer(c.to_send);
    auto rt = std::make_unique<Runtime>();
    auto [never_tx, never_rx] = oneshot<bool>();
    std::promise<void> reading;
    auto task = rt->spawn([&, rx = std::move(never_rx)]() mutable -> awaitable<void> {
      auto response = co_await HttpClient().send(HttpRequest::get(peer.url() + "/"));
      std::size_t got = 0;
      const BodySink sink = [&got](std::string_view piece) { got += piece.size(); };
      co_await response.read_some(sink);
      reading.set_value();
      if (c.keeps_reading) co_await response.read_into(sink);
      co_await rx.recv();  // the body piles up and the transfer pauses
    });
    reading.get_future().wait();
    peer.wait_until_held_back();
    rt.reset();
    // The transfer was stopped, and its connection closed, with the runtime.
    peer.wait_until_closed();
    EXPECT_ANY_THROW(task.wait_blocking());
  }
}

}  // namespace
}  // namespace halvane::runtime
