// Many clients at once against the HTTP twin: every connection a burst
// makes is taken while the server is still busy, and each stream then gets
// its whole reply. (A burst once overflowed the library's queue of five
// waiting connections; the dropped handshakes came back seconds later, and
// a request that arrived after the server had stopped waiting for it lost
// its stream unanswered.)
#include "desktop/http/server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/operations.hpp"
#include "testing/desktop/test_shell.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_openai.hpp"

namespace halvane::http {
namespace {

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool send_all(const Socket& s, const std::string& request) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    pollfd p{s.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 60000) != 1) return false;
    ssize_t n = ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) return false;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything the server sends until it closes.
std::string read_all(const Socket& s) {
  std::string out;
  char buffer[65536];
  for (;;) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return out + "(no more)";
    ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
    if (n == 0) return out;
    if (n < 0 && errno != EAGAIN) return out + "(cut off)";
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(HttpBurst, EveryConnectionOfABurstIsTakenAndEveryStreamAnswered) {
  constexpr int clients = 64;
  constexpr int events = 50;
  namespace openai = halvane::testing::openai;
  halvane::testing::FakeHttpServer peer;
  peer.on("GET", "/models", openai::model_list({"m1"}));
  std::vector<std::string> chunks;
  for (int i = 0; i < events; ++i) chunks.push_back(openai::content("x"));
  chunks.push_back(openai::done());
  peer.on("POST", "/chat/completions", openai::stream(chunks));
  shell::test::ShellFixture shell(engine::test::openai_connection(peer.url()));
  std::string chat =
      halvane::testing::run([e = shell.state->engine]() { return engine::ops::new_chat(e, std::nullopt); });
  ServerOptions options;
  options.token = "t";
  Server server(shell.state, options);

  // The server is bound but takes nothing yet, as when it is busy: every
  // handshake must still complete, each waiting in the queue.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<Socket> sockets(clients);
  for (const auto& s : sockets) {
    int rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int connected = 0;
  for (const auto& s : sockets) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s.fd(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) != 1) continue;
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error == 0) ++connected;
  }
  EXPECT_EQ(connected, clients);

  server.start();
  const std::string body = R"({"content":"go","images":[],"files":[],"pinned":null})";
  const std::string request = "POST /api/chats/" + chat + "/send HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(server.port()) +
                              "\r\nAuthorization: Bearer t\r\nContent-Type: application/json\r\nConnection: close\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // Every request goes out at once, as the burst's clients send them.
  for (const auto& s : sockets) ASSERT_TRUE(send_all(s, request));
  for (const auto& s : sockets) {
    std::string answer = read_all(s);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(count(answer, "data: "), static_cast<std::size_t>(events + 2)) << answer;  // routed, deltas, done
    EXPECT_EQ(count(answer, R"("type":"done")"), 1u);
  }
  server.stop();
}

}  // namespace
}  // namespace halvane::http
