#pragma once
// The shared core of the async mutex and read-write lock: a fair queue of
// waiters, granted in arrival order (a run of readers at once, a writer
// alone). A grant is handed over to the waiter, so a woken waiter never has
// to compete again.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

namespace halvane::runtime::detail {

class LockState {
 public:
  LockState() = default;
  LockState(const LockState&) = delete;
  LockState& operator=(const LockState&) = delete;

  asio::awaitable<void> lock_exclusive() { return acquire(true); }
  asio::awaitable<void> lock_shared() { return acquire(false); }
  bool try_lock_exclusive();
  bool try_lock_shared();
  void unlock_exclusive();
  void unlock_shared();
  // Waiters queued and not yet granted the lock.
  std::size_t waiters() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  struct Waiter;
  asio::awaitable<void> acquire(bool exclusive);
  bool can_grant_locked(bool exclusive) const;
  void grant_locked(bool exclusive);
  // Grants the lock to the waiters at the front that may have it now and
  // returns them to be woken after unlocking.
  std::deque<std::shared_ptr<Waiter>> admit_locked();
  void release(bool exclusive);

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace halvane::runtime::detail
