#pragma once
// The hand-over of one stream's events from the forwarder task to the HTTP
// thread that writes them: a bounded queue of ready "data: " lines. The
// forwarder's channel ends the pipe when it is destroyed, and the HTTP side
// marks it gone when the client has hung up.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/shell/app_state.hpp"

namespace halvane::http {

class EventPipe {
 public:
  static constexpr std::size_t capacity = 512;

  // The channel for the dispatcher; once the last copy of it is gone the
  // pipe has ended.
  static shell::EventChannel channel(const std::shared_ptr<EventPipe>& pipe);

  // Adds one event; waits (on the blocking pool) while the pipe is full.
  // False once the client is gone.
  asio::awaitable<bool> push(std::string json);

  // Everything queued so far, waiting up to `idle` for something. `ended`
  // is set once the stream has ended and nothing is left.
  std::vector<std::string> take(std::chrono::milliseconds idle, bool& ended);
  void mark_gone();
  void mark_ended();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  bool gone_ = false;
};

}  // namespace halvane::http
