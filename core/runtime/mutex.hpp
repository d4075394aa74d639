#pragma once
// An async mutex around a value: lock() waits without blocking a thread, and
// the guard gives access to the value until it is dropped. Waiters are served
// in arrival order; a cancelled lock() leaves the queue.
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "runtime/lock_state.hpp"

namespace halvane::runtime {

template <class T>
class Mutex;

template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }
  void unlock() {
    if (auto* m = std::exchange(mutex_, nullptr)) m->state_.unlock_exclusive();
  }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(Mutex<T>* mutex) : mutex_(mutex) {}
  Mutex<T>* mutex_;
};

// T defaults to an empty value for a lock that guards no data of its own.
template <class T = std::monostate>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The mutex must outlive its guards.
  asio::awaitable<MutexGuard<T>> lock() {
    co_await state_.lock_exclusive();
    co_return MutexGuard<T>(this);
  }
  std::optional<MutexGuard<T>> try_lock() {
    if (!state_.try_lock_exclusive()) return std::nullopt;
    return MutexGuard<T>(this);
  }
  // Tasks queued for the mutex (for tests that wait for one to get there).
  std::size_t waiting() const { return state_.waiters(); }

 private:
  friend class MutexGuard<T>;
  detail::LockState state_;
  T value_{};
};

}  // namespace halvane::runtime
