#include "providers/orvix_login.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "providers/orvix_account.hpp"
#include "testing/provider_chat.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace halvane::providers::orvix_account {
namespace {

using namespace std::chrono_literals;
using Kind = CallbackOutcome::Kind;

// The browser's side: one connection from a plain socket.
class Browser {
 public:
  explicit Browser(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Browser() { ::close(fd_); }

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may hang up on an oversized request
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server closes (a reset counts as the end).
  std::string answer() {
    std::string out;
    char buffer[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string browse(std::uint16_t port, std::string_view request) {
  Browser browser(port);
  browser.send(request);
  browser.finish_sending();
  return browser.answer();
}

std::string post(std::string_view target, std::string_view body) {
  return std::string("POST ") + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" +
         std::string(body);
}

std::string answer_of(std::string_view status, std::string_view title, std::string_view message) {
  std::string body = page(title, message);
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + body;
}

const std::string signed_in = answer_of("200 OK", "Halvane is signed in", "You can close this tab and return to Halvane.");
const std::string not_found = answer_of("404 Not Found", "Not found", "There is nothing here.");
const std::string expired = answer_of("400 Bad Request", "Sign-in link expired", "Start signing in again from Halvane.");
const std::string failed = answer_of("400 Bad Request", "Sign-in failed", "No session was sent. Start again from Halvane.");
const std::string cancelled = answer_of("200 OK", "Sign-in cancelled", "You can close this tab.");

// A sign-in whose wait runs as a task while the test plays the browser.
struct Running {
  std::uint16_t port;
  std::string state;
  std::string address;
  runtime::Task<CallbackOutcome> task;

  explicit Running(LoginLimits limits = {}) {
    auto& rt = testing::test_runtime();
    auto login = PendingLogin::start(rt.executor());
    port = login.port();
    state = login.state();
    address = login.browser_address();
    task = rt.spawn([login = std::move(login), limits]() mutable { return login.wait(limits); });
  }
  ~Running() {
    task.abort();
  }
  std::string form(std::string_view rest) const { return "state=" + state + std::string(rest); }
};

TEST(OrvixLogin, TheBrowserAddressCarriesPortStateAndClient) {
  ::setenv("ORVIX_CONSOLE_URL", "https://console.test/", 1);
  auto& rt = testing::test_runtime();
  auto login = PendingLogin::start(rt.executor());
  EXPECT_EQ(login.state().size(), 43u);
  EXPECT_EQ(login.browser_address(), "https://console.test/desktop-login?port=" + std::to_string(login.port()) +
                                         "&state=" + login.state() + "&client=Halvane");
}

TEST(OrvixLogin, OnlyAPostToCallbackWithTheStateSignsIn) {
  Running login;
  struct Step {
    std::string request;
    const std::string& answer;
  };
  const Step steps[] = {
      {"GET /callback?state=" + login.state + "&token=t HTTP/1.1\r\n\r\n", not_found},
      {post("/callback/", login.form("&token=t")), not_found},
      {post("/other", login.form("&token=t")), not_found},
      {post("/callback", "token=t"), expired},
      {post("/callback", "state=wrong&token=t"), expired},
      {post("/callback", login.form("&token=")), failed},
      {post("/callback", login.form("")), failed},
      // A token that would split the Authorization header is no session.
      {post("/callback", login.form("&token=a%0D%0AX-Evil%3A%201")), failed},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.request.substr(0, 40));
    EXPECT_EQ(browse(login.port, step.request), step.answer);
  }
  EXPECT_FALSE(login.task.is_finished());
  // A query after the path is ignored; the form value is percent-decoded.
  EXPECT_EQ(browse(login.port, post("/callback?x=1", login.form("&token=ab%2Bc.d"))), signed_in);
  EXPECT_EQ(login.task.wait_blocking(), (CallbackOutcome{Kind::token, "ab+c.d"}));
  // The listener is gone with the wait.
  EXPECT_FALSE(Browser(login.port).connected());
}

TEST(OrvixLogin, AnErrorFromTheBrowserIsACancellation) {
  Running login;
  EXPECT_EQ(browse(login.port, post("/callback", login.form("&token=t&error="))), cancelled);
  EXPECT_EQ(login.task.wait_blocking(), (CallbackOutcome{Kind::cancelled, ""}));
}

TEST(OrvixLogin, OversizedRequestsAreDroppedWithoutAnAnswer) {
  log::Capture capture;
  Running login;
  EXPECT_EQ(browse(login.port, "POST /callback HTTP/1.1\r\n" + std::string(70000, 'a')), "");
  EXPECT_EQ(browse(login.port, "POST /callback HTTP/1.1\r\ncontent-LENGTH: +65537\r\n\r\n"), "");
  EXPECT_EQ(browse(login.port, "POST /callback HTTP/1.1\r\n"), "");  // closed before the head ended
  EXPECT_TRUE(capture.has(log::Level::debug, "ignored a sign-in callback: request too large"));
  EXPECT_TRUE(capture.has(log::Level::debug, "ignored a sign-in callback: connection closed before the request ended"));

  // A body shorter than its length, with the sending side closed, still counts.
  std::string request = "POST /callback HTTP/1.1\r\nContent-Length: 9000\r\n\r\n" + login.form("&token=tok");
  EXPECT_EQ(browse(login.port, request), signed_in);
  EXPECT_EQ(login.task.wait_blocking(), (CallbackOutcome{Kind::token, "tok"}));
}

TEST(OrvixLogin, ASilentConnectionIsDroppedAndTheNextOneServed) {
  log::Capture capture;
  Running login({std::chrono::seconds(300), 200ms});
  Browser silent(login.port);
  ASSERT_TRUE(silent.connected());
  // Served only once the silent one has been given up.
  EXPECT_EQ(browse(login.port, post("/callback", login.form("&token=t"))), signed_in);
  EXPECT_EQ(silent.answer(), "");
  EXPECT_EQ(login.task.wait_blocking().token, "t");
  EXPECT_TRUE(capture.has(log::Level::debug, "a sign-in callback connection stalled"));
}

TEST(OrvixLogin, TheWaitEndsAtTheDeadline) {
  Running login({100ms, 50ms});
  try {
    login.task.wait_blocking();
    ADD_FAILURE() << "the wait did not time out";
  } catch (const Error& e) {
    EXPECT_EQ(error_text(e), "Sign-in timed out. Start it again from Halvane.");
  }
  EXPECT_FALSE(Browser(login.port).connected());
}

TEST(OrvixLogin, AbortingTheWaitClosesTheListener) {
  Running login;
  ASSERT_TRUE(Browser(login.port).connected());
  login.task.abort();
  EXPECT_THROW(login.task.wait_blocking(), runtime::Aborted);
  EXPECT_FALSE(Browser(login.port).connected());
}

}  // namespace
}  // namespace halvane::providers::orvix_account
