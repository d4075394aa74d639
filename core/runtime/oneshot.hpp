#pragma once
// A one-shot channel: one value, sent without waiting. A sender dropped
// without sending reads as closed (recv() gives std::nullopt); a send after
// the receiver is gone reports false.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "runtime/channel.hpp"
#include "runtime/wake.hpp"

namespace halvane::runtime {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
class OneshotState {
 public:
  bool send(T value) {
    std::shared_ptr<Wake> receiver;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || sender_done_) return false;
      value_.emplace(std::move(value));
      sender_done_ = true;
      receiver = std::exchange(recv_wake_, nullptr);
    }
    if (receiver) receiver->notify();
    return true;
  }

  void drop_sender() {
    std::shared_ptr<Wake> receiver;
    {
      std::lock_guard lock(mutex_);
      sender_done_ = true;
      receiver = std::exchange(recv_wake_, nullptr);
    }
    if (receiver) receiver->notify();
  }

  void drop_receiver() {
    std::vector<std::shared_ptr<Wake>> wakes;
    std::optional<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      wakes = closed_waiters_.take();
      // As for queues: no wake stays here for a sender to reach later.
      if (auto receiver = std::exchange(recv_wake_, nullptr)) wakes.push_back(std::move(receiver));
      dropped.swap(value_);
    }
    notify_all(wakes);
  }

  asio::awaitable<std::optional<T>> recv() {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard lock(mutex_);
      if (sender_done_) co_return take_locked();
      wake = make_wake(executor);
      recv_wake_ = wake;
    }
    bool woken = false;
    try {
      woken = co_await wake->wait();
    } catch (const std::system_error&) {
    }
    std::lock_guard lock(mutex_);
    if (!woken) {
      if (recv_wake_ == wake) recv_wake_ = nullptr;
      throw_aborted();
    }
    co_return take_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return take_locked();
  }

  asio::awaitable<void> closed() {
    co_await wait_for_flag(mutex_, receiver_gone_, closed_waiters_);
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  bool receiving() const {
    std::lock_guard lock(mutex_);
    return recv_wake_ != nullptr;
  }

 private:
  std::optional<T> take_locked() { return std::exchange(value_, std::nullopt); }

  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool sender_done_ = false;
  bool receiver_gone_ = false;
  std::shared_ptr<Wake> recv_wake_;
  WaitList closed_waiters_;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { reset(); }

  // Delivers the value; false when the receiver is gone. Never waits. The
  // sender is used up either way.
  bool send(T value) {
    auto state = std::exchange(state_, nullptr);
    return state && state->send(std::move(value));
  }
  bool is_closed() const { return !state_ || state_->is_closed(); }
  // Completes when the receiver is gone.
  asio::awaitable<void> closed() {
    auto state = state_;
    co_await state->closed();
  }
  void reset() {
    if (auto state = std::exchange(state_, nullptr)) state->drop_sender();
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { reset(); }

  // The value, or std::nullopt when the sender went away without sending.
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    co_return co_await state->recv();
  }
  std::optional<T> try_recv() { return state_->try_recv(); }
  // Whether a recv() is parked (for tests that wait for it to get there).
  bool receiving() const { return state_->receiving(); }
  void reset() {
    if (auto state = std::exchange(state_, nullptr)) state->drop_receiver();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace halvane::runtime
