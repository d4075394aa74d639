#pragma once
// The HTTP twin of the IPC commands: the web UI's "/api/" routes over the
// same dispatcher, for driving and testing the back end from outside the
// desktop window. It listens on 127.0.0.1 only, wants the bearer token on
// every API request, and refuses a Host other than its own address and an
// Origin other than none or its own, so that pages in the user's browser can
// neither reach it nor rebind a name to it. Heads, bodies and connections
// are bounded (GuardedServer, payload_limit) before the token is checked.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/http/guarded_server.hpp"
#include "desktop/shell/app_state.hpp"

namespace halvane::http {

struct ServerOptions {
  std::uint16_t port = 0;  // 0: one the system chooses
  std::string token;       // empty: a random one
  // The built web UI, served at "/" when given.
  std::optional<std::filesystem::path> web_root;
  ConnectionLimits limits;
};

// The largest request body taken; a larger Content-Length gets 413 before
// the body is read.
inline constexpr std::size_t payload_limit = 64u << 20;

// 32 random bytes as lower-case hexadecimal.
std::string random_token();

class Server {
 public:
  // Binds at once; throws when the port cannot be had.
  Server(std::shared_ptr<shell::AppState> state, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  std::string address() const;  // "http://127.0.0.1:<port>"

  // Serves on a thread of its own until stop().
  void start();
  // Serves on the calling thread until stop() is called from elsewhere.
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::http
