#pragma once
// The browser sign-in to the Orvix cloud: a one-time HTTP listener on
// 127.0.0.1 that waits for the console page to post the session token back,
// guarded by a random state token.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "runtime/tcp_listener.hpp"

namespace halvane::providers::orvix_account {

// What one callback connection brought.
struct CallbackOutcome {
  enum class Kind { nothing, token, cancelled };
  Kind kind = Kind::nothing;
  std::string token;  // with Kind::token

  bool operator==(const CallbackOutcome&) const = default;
};

struct LoginLimits {
  // From the start of the wait, not renewed by connections.
  std::chrono::milliseconds deadline = std::chrono::seconds(300);
  // Reading one request and answering it.
  std::chrono::milliseconds per_connection = std::chrono::seconds(10);
};

inline constexpr std::size_t read_step = 4096;
inline constexpr std::size_t max_head = 65536;
inline constexpr std::size_t max_body = 65536;

// A started sign-in: the listener, the state token and the address the
// browser is sent to. Moved into the sign-in task.
class PendingLogin {
 public:
  // Binds 127.0.0.1 on a port the system chooses ("opening a local port for
  // sign-in" before the system's error) and makes the state token.
  static PendingLogin start(const asio::any_io_executor& executor);

  std::uint16_t port() const { return listener_.port(); }
  const std::string& state() const { return state_; }
  const std::string& browser_address() const { return browser_address_; }

  // Handles callback connections one after another until one brings a token
  // or a cancellation; fails with "Sign-in timed out. Start it again from
  // Halvane." at the deadline. The listener is closed when the wait ends,
  // however it ends.
  asio::awaitable<CallbackOutcome> wait(LoginLimits limits = {});

 private:
  PendingLogin(runtime::TcpListener listener, std::string state, std::string browser_address);
  runtime::TcpListener listener_;
  std::string state_;
  std::string browser_address_;
};

// Reads one request from `socket` and answers it with a page; Kind::nothing
// for anything that is not a valid callback. Fails without answering on a
// read error, an early close or an oversized request.
asio::awaitable<CallbackOutcome> handle_callback(asio::ip::tcp::socket& socket, std::string_view expected_state);

// Writes one small HTML page with `status` ("200 OK") and shuts down the
// sending side; never fails.
asio::awaitable<void> respond(asio::ip::tcp::socket& socket, std::string_view status, std::string_view title,
                              std::string_view message);

// The page `respond` writes, for tests and for the answer's length.
std::string page(std::string_view title, std::string_view message);

}  // namespace halvane::providers::orvix_account
