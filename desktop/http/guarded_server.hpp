#pragma once
// httplib's server with its connections kept in bounds: the head of every
// request is read here first, within a size, a line count and a time limit,
// before httplib parses it; chunked request bodies are refused; and when
// every worker is taken, the oldest connection that waits for a head without
// ever having shown the token is dropped to make room (then the oldest that
// waits at all). Connections beyond the workers and a bounded queue are
// closed at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>

#include <httplib.h>

namespace halvane::http {

struct ConnectionLimits {
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_header_lines = 100;
  std::size_t workers = 256;
  // Accepted connections waiting for a worker beyond these are closed.
  std::size_t max_waiting = 256;
  // For a head to arrive once a connection waits for one.
  std::chrono::milliseconds head_time = std::chrono::seconds(10);
};

class GuardedServer : public httplib::Server {
 public:
  // `authorised` is given the value of a request's Authorization header.
  GuardedServer(ConnectionLimits limits, std::function<bool(std::string_view)> authorised);
  ~GuardedServer() override;

  const ConnectionLimits& limits() const { return limits_; }

 private:
  struct Connection;
  struct Workers;
  bool process_and_close_socket(socket_t sock) override;
  // Drops connections that wait for a head (see above) until as many are on
  // their way out as `behind` connections wait for a worker. Called under
  // the workers' lock, so that `behind` is still true as it acts: a
  // connection a worker has just taken is never dropped for a queue that
  // is already empty.
  void make_room(std::size_t behind);
  // Wakes every connection that waits for a head, to close: the server stops.
  void drop_waiting();

  ConnectionLimits limits_;
  std::function<bool(std::string_view)> authorised_;
  Workers* workers_ = nullptr;  // while the server listens
  std::mutex mutex_;
  std::list<Connection*> open_;  // oldest first
};

}  // namespace halvane::http
