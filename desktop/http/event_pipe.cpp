/*
 * Passes lines from a coroutine to a blocking reader under one mutex: `ready_` wakes the reader,
 * `space_` wakes pushes held up by a full queue. An ended pipe still hands out what is queued,
 * while a gone one discards it and makes push return false.
 */
#include "desktop/http/event_pipe.hpp"

#include <utility>

#include "runtime/runtime.hpp"

namespace halvane::http {

namespace {

// Copies of the channel share one of these, so the pipe ends once, with the last copy.
struct EndOnDrop {
  std::shared_ptr<EventPipe> pipe;
  explicit EndOnDrop(std::shared_ptr<EventPipe> p) : pipe(std::move(p)) {}
  EndOnDrop(const EndOnDrop&) = delete;
  EndOnDrop& operator=(const EndOnDrop&) = delete;
  ~EndOnDrop() { pipe->mark_ended(); }
};

}  // namespace

shell::EventChannel EventPipe::channel(const std::shared_ptr<EventPipe>& pipe) {
  auto end = std::make_shared<EndOnDrop>(pipe);
  return [end](std::string json) { return end->pipe->push(std::move(json)); };
}

asio::awaitable<bool> EventPipe::push(std::string json) {
  std::string line = "data: " + json + "\n";
  {
    std::lock_guard lock(mutex_);
    if (gone_) co_return false;
    if (lines_.size() < capacity) {
      lines_.push_back(std::move(line));
      ready_.notify_one();
      co_return true;
    }
  }
  // Full: the client reads more slowly than the turn writes.
  auto wait = [this, &line] {
    std::unique_lock lock(mutex_);
    // The first lock was released in between, so room and `gone_` are tested afresh.
    space_.wait(lock, [this] { return gone_ || lines_.size() < capacity; });
    if (gone_) return false;
    lines_.push_back(std::move(line));
    ready_.notify_one();
    return true;
  };
  // `wait` refers to `line`, which lives in this suspended coroutine's frame until the wait is
  // over.
  co_return co_await runtime::blocking(wait);
}

std::vector<std::string> EventPipe::take(std::chrono::milliseconds idle, bool& ended) {
  std::unique_lock lock(mutex_);
  if (lines_.empty() && !ended_) ready_.wait_for(lock, idle, [this] { return !lines_.empty() || ended_; });
  std::vector<std::string> out(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  lines_.clear();
  // With three lines queued on an ended pipe, this call returns them with `ended` false; the next
  // returns nothing and sets it. An idle timeout also returns nothing, but leaves it false.
  ended = ended_ && out.empty();
  lock.unlock();
  space_.notify_all();
  return out;
}

void EventPipe::mark_gone() {
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
    lines_.clear();
  }
  space_.notify_all();
  ready_.notify_all();
}

void EventPipe::mark_ended() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ready_.notify_all();
}

}  // namespace halvane::http
