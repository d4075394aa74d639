#include "providers/orvix_login.hpp"

#include <gtest/gtest.h>

#include "providers/orvix_account.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "testing/loopback_client.hpp"
#include "testing/provider_chat.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace halvane::providers::orvix_account {
namespace {

using namespace std::chrono_literals;
using Kind = CallbackOutcome::Kind;

using Browser = testing::LoopbackClient;

std::string browse(std::uint16_t port, std::string_view request) { return Browser::exchange(port, request); }
std::string post(std::string_view target, std::string_view body) { return testing::form_post(target, body); }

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

  explicit Running(LoginLimits limits = {}, runtime::Runtime& rt = testing::test_runtime()) {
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
  // Time moves only by hand, so the connection after the silent one is never
  // cut by its own limit on a slow machine.
  runtime::Runtime rt;
  auto& time = runtime::ManualTime::install(rt.context());
  Running login({std::chrono::seconds(300), 200ms}, rt);
  Browser silent(login.port);
  ASSERT_TRUE(silent.connected());
  // The accept's wait is over and the silent connection's limit runs.
  time.wait_until([](std::size_t started, std::size_t sleepers) { return started == 2 && sleepers == 1; });
  time.advance(200ms);
  // Served only once the silent one has been given up.
  EXPECT_EQ(browse(login.port, post("/callback", login.form("&token=t"))), signed_in);
  EXPECT_EQ(silent.receive_all(), "");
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
