#pragma once
// The one waiting primitive the runtime's own queues and locks are built on:
// a coroutine parks on a Wake after registering it with some shared state, and
// whoever changes that state calls notify(). Waits are Asio operations, so an
// aborted task or a time-out interrupts them.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace halvane::runtime::detail {

struct WakeList;

class Wake {
 public:
  explicit Wake(const asio::any_io_executor& executor);
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Thread-safe; a notify that comes before the wait is kept (one at most).
  // A wake can be waited on again and again; a notify kept from an earlier
  // round makes a later wait return at once, so waiters check their
  // condition again after every wake-up.
  void notify();
  // True when notified, false when the wait was cancelled. Awaiting it throws
  // operation_aborted when the coroutine was cancelled before, so callers wrap
  // the co_await in try/catch and undo their registration either way. One
  // wait at a time.
  asio::awaitable<bool> wait();

  // Whether waits on `executor` may use this wake (it resumes them there).
  bool serves(const asio::any_io_executor& executor) const;

 private:
  friend struct WakeList;
  struct Impl;
  std::shared_ptr<Impl> impl_;  // a cancelled wait finds it through a weak one
};

// For a step of the HTTP loop: the waits its notifies wake resume on this
// thread as the step ends, one after the other, instead of each being queued
// behind the loop's next look at its sockets (a system call and a turn of
// the scheduler for every event of a streamed reply). Only waiters on the
// context's own executor (a runtime of one thread: no strands) are resumed
// so; a notify made while they run takes the usual way.
class ResumeAtStepEnd {
 public:
  ResumeAtStepEnd();
  ~ResumeAtStepEnd();
  ResumeAtStepEnd(const ResumeAtStepEnd&) = delete;
  ResumeAtStepEnd& operator=(const ResumeAtStepEnd&) = delete;

 private:
  bool outermost_;
};

// A wake on the executor of the calling coroutine.
std::shared_ptr<Wake> make_wake(const asio::any_io_executor& executor);

// Wakes to notify later, kept by the owner under its own lock.
class WaitList {
 public:
  void add(std::shared_ptr<Wake> wake) { wakes_.push_back(std::move(wake)); }
  void remove(const std::shared_ptr<Wake>& wake);
  // Empties the list; notify the returned wakes after unlocking.
  std::vector<std::shared_ptr<Wake>> take() { return std::move(wakes_); }
  bool empty() const { return wakes_.empty(); }
  std::size_t size() const { return wakes_.size(); }

 private:
  std::vector<std::shared_ptr<Wake>> wakes_;
};

void notify_all(const std::vector<std::shared_ptr<Wake>>& wakes);

// The error every interrupted wait ends with.
[[noreturn]] void throw_aborted();

// Waits until `flag`, read under `mutex`, is true; whoever sets it notifies
// `waiters`. An abort while waiting takes the wait off the list and throws.
asio::awaitable<void> wait_for_flag(std::mutex& mutex, const bool& flag, WaitList& waiters);

}  // namespace halvane::runtime::detail
