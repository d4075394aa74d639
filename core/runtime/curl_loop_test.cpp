#include "runtime/curl_loop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/http_client.hpp"
#include "runtime/runtime.hpp"
#include "testing/loopback_listener.hpp"

namespace halvane::runtime {
namespace {

using asio::awaitable;

// One HTTP/1.1 connection kept alive for every request: reads a request with
// its body, then answers in chunks, each sent only once the client says it
// has read the one before, so every piece needs a wait of its own.
class PieceByPieceServer {
 public:
  explicit PieceByPieceServer(int pieces) : pieces_(pieces) {
    listener_ = testing::listen_on_loopback(4, port_, "piece-by-piece server");
    thread_ = std::thread([this] { serve(); });
  }
  ~PieceByPieceServer() {
    stopping_ = true;
    acks_.release(pieces_ + 1);  // a server left waiting for a failed test
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int connections() const { return connections_; }
  std::size_t body_bytes() const { return body_bytes_; }
  // The client has read a piece.
  void read_one() { acks_.release(); }

  static std::string piece(int request, int k) { return "piece " + std::to_string(request) + "." + std::to_string(k) + ";"; }

 private:
  static std::string chunk(const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  }
  static bool send_all(int fd, const std::string& data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  void serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      answer(fd);
      ::close(fd);
    }
  }

  void answer(int fd) {
    std::string pending;
    std::vector<char> piece_buffer(64 << 10);
    auto fill = [&] {
      ssize_t n = ::recv(fd, piece_buffer.data(), piece_buffer.size(), 0);
      if (n <= 0) return false;
      pending.append(piece_buffer.data(), static_cast<std::size_t>(n));
      return true;
    };
    for (int request = 0;; ++request) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return;
      std::size_t length = 0;
      if (auto at = pending.find("Content-Length:"); at != std::string::npos && at < end)
        length = std::strtoul(pending.c_str() + at + 15, nullptr, 10);
      while (pending.size() < end + 4 + length)
        if (!fill()) return;
      body_bytes_ += length;
      pending.erase(0, end + 4 + length);
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(piece(request, 0)))) return;
      for (int k = 1; k <= pieces_; ++k) {
        acks_.acquire();
        if (stopping_) return;
        if (!send_all(fd, k < pieces_ ? chunk(piece(request, k)) : std::string("0\r\n\r\n"))) return;
      }
    }
  }

  const int pieces_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> body_bytes_{0};
  std::atomic<bool> stopping_{false};
  std::counting_semaphore<> acks_{0};
  std::thread thread_;
};

// Each request first waits to write (a body larger than the socket takes at
// once), then only to read, piece after piece, on the same connection: the
// socket's watch follows libcurl from one to the other every time.
TEST(CurlLoop, AKeptConnectionSendsLargeBodiesAndReadsEachReplyPieceByPiece) {
  constexpr int requests = 4, pieces = 60;
  const std::string body(4u << 20, 'b');
  PieceByPieceServer server(pieces);
  Runtime rt;
  auto replies = rt.block_on([&]() -> awaitable<std::vector<std::string>> {
    HttpClient client;
    std::vector<std::string> out;
    for (int r = 0; r < requests; ++r) {
      auto response = co_await client.send(HttpRequest::post(server.url()).with_json(body));
      std::string reply;
      while (auto chunk = co_await response.next_chunk()) {
        reply += *chunk;
        server.read_one();
      }
      out.push_back(reply);
    }
    co_return out;
  });
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(requests));
  for (int r = 0; r < requests; ++r) {
    std::string expected;
    for (int k = 0; k < pieces; ++k) expected += PieceByPieceServer::piece(r, k);
    EXPECT_EQ(replies[r], expected) << "request " << r;
  }
  EXPECT_EQ(server.body_bytes(), requests * body.size());
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace halvane::runtime
