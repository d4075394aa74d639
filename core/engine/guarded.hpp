#pragma once
// A value behind a plain mutex, for the engine's small tables that are only
// ever touched for one map or set update and never across a wait.
#include <mutex>
#include <utility>

namespace halvane::engine {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f on the value under the lock; f must not wait on anything.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace halvane::engine
