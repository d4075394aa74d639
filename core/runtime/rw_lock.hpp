#pragma once
// An async read-write lock around a value: any number of readers or one
// writer. Waiters are served in arrival order, so a waiting writer holds back
// readers that come after it.
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "runtime/lock_state.hpp"

namespace halvane::runtime {

template <class T>
class RwLock;

template <class T, bool Exclusive>
class RwLockGuard {
 public:
  using Value = std::conditional_t<Exclusive, T, const T>;

  RwLockGuard(RwLockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  RwLockGuard& operator=(RwLockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  RwLockGuard(const RwLockGuard&) = delete;
  RwLockGuard& operator=(const RwLockGuard&) = delete;
  ~RwLockGuard() { unlock(); }

  Value& operator*() const { return lock_->value_; }
  Value* operator->() const { return &lock_->value_; }
  void unlock() {
    if (auto* l = std::exchange(lock_, nullptr)) {
      if constexpr (Exclusive)
        l->state_.unlock_exclusive();
      else
        l->state_.unlock_shared();
    }
  }

 private:
  friend class RwLock<T>;
  explicit RwLockGuard(RwLock<T>* lock) : lock_(lock) {}
  RwLock<T>* lock_;
};

template <class T>
using ReadGuard = RwLockGuard<T, false>;
template <class T>
using WriteGuard = RwLockGuard<T, true>;

template <class T = std::monostate>
class RwLock {
 public:
  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // The lock must outlive its guards.
  asio::awaitable<ReadGuard<T>> read() {
    co_await state_.lock_shared();
    co_return ReadGuard<T>(this);
  }
  asio::awaitable<WriteGuard<T>> write() {
    co_await state_.lock_exclusive();
    co_return WriteGuard<T>(this);
  }
  std::optional<ReadGuard<T>> try_read() {
    if (!state_.try_lock_shared()) return std::nullopt;
    return ReadGuard<T>(this);
  }
  std::optional<WriteGuard<T>> try_write() {
    if (!state_.try_lock_exclusive()) return std::nullopt;
    return WriteGuard<T>(this);
  }
  // Tasks queued for the lock (for tests that wait for one to get there).
  std::size_t waiting() const { return state_.waiters(); }

 private:
  template <class U, bool E>
  friend class RwLockGuard;
  detail::LockState state_;
  T value_{};
};

}  // namespace halvane::runtime
