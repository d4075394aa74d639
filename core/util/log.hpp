#pragma once
// Diagnostic events. The library emits them through this facade and installs
// no sink of its own: the application (or a test) decides where they go.
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace halvane::log {

enum class Level { debug, info, warning, error };

struct Event {
  Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // e.g. {"elapsed_ms", "3"}
};

using Sink = std::function<void(const Event&)>;

namespace detail {
inline std::shared_mutex sink_mutex;
inline std::shared_ptr<const Sink> sink;
}  // namespace detail

// Replaces the sink; an empty function removes it. Returns the previous one.
inline std::shared_ptr<const Sink> set_sink(Sink s) {
  auto next = s ? std::make_shared<const Sink>(std::move(s)) : nullptr;
  std::unique_lock lock(detail::sink_mutex);
  return std::exchange(detail::sink, std::move(next));
}

inline void emit(Event event) {
  std::shared_ptr<const Sink> s;
  {
    std::shared_lock lock(detail::sink_mutex);
    s = detail::sink;
  }
  if (s) (*s)(event);
}

inline void debug(std::string message, std::vector<std::pair<std::string, std::string>> fields = {}) {
  emit({Level::debug, std::move(message), std::move(fields)});
}
inline void info(std::string message, std::vector<std::pair<std::string, std::string>> fields = {}) {
  emit({Level::info, std::move(message), std::move(fields)});
}
inline void warning(std::string message, std::vector<std::pair<std::string, std::string>> fields = {}) {
  emit({Level::warning, std::move(message), std::move(fields)});
}
inline void error(std::string message, std::vector<std::pair<std::string, std::string>> fields = {}) {
  emit({Level::error, std::move(message), std::move(fields)});
}

// Collects every event while it lives; tests use it to check diagnostics.
// Safe while other threads log: an event whose emit took the sink just
// before the capture ended lands in storage the sink itself keeps alive.
class Capture {
 public:
  Capture() : state_(std::make_shared<State>()) {
    previous_ = set_sink([state = state_](const Event& e) {
      std::lock_guard lock(state->mutex);
      state->events.push_back(e);
    });
  }
  ~Capture() {
    std::unique_lock lock(detail::sink_mutex);
    detail::sink = std::move(previous_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  // Whether some event at `level` has a message starting with `prefix`.
  bool has(Level level, const std::string& prefix) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& e : state_->events)
      if (e.level == level && e.message.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Event> events;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<const Sink> previous_;
};

}  // namespace halvane::log
