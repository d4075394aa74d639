#pragma once
// A bounded multi-producer, single-consumer queue with back-pressure.
//
// - send() waits while the queue holds `capacity` values; waiting senders are
//   served in order.
// - The receiver gets every value sent before the end: recv() gives
//   std::nullopt only once every Sender is gone and the queue is empty.
// - Once the receiver is gone (dropped or close()d), send() throws
//   ChannelClosed and every Sender's closed() completes.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "runtime/wake.hpp"
#include "util/error.hpp"

namespace halvane::runtime {

// A send to a queue (or one-shot channel) whose receiver is gone.
class ChannelClosed : public Error {
 public:
  ChannelClosed() : Error("channel closed") {}
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // The state is a parameter, not `this`, so that the caller's handle
  // needs no coroutine of its own to keep it alive: one frame per value.
  static asio::awaitable<void> send(std::shared_ptr<ChannelState> self, T value) {
    if (self->try_send(value)) co_return;
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<SendWaiter> waiter;
    std::shared_ptr<Wake> receiver;
    {
      std::lock_guard lock(self->mutex_);
      if (self->receiver_gone_) throw ChannelClosed();
      if (self->send_waiters_.empty() && self->buffer_.size() < self->capacity_) {
        self->buffer_.push_back(std::move(value));
        receiver = std::exchange(self->recv_wake_, nullptr);
      } else {
        waiter = std::make_shared<SendWaiter>(std::move(value), make_wake(executor));
        self->send_waiters_.push_back(waiter);
      }
    }
    if (receiver) receiver->notify();
    if (!waiter) co_return;

    bool woken = false;
    try {
      woken = co_await waiter->wake->wait();
    } catch (const std::system_error&) {
    }
    std::lock_guard lock(self->mutex_);
    if (waiter->state == SendWaiter::waiting) {
      std::erase(self->send_waiters_, waiter);
      waiter->state = SendWaiter::cancelled;
    }
    if (waiter->state == SendWaiter::failed) throw ChannelClosed();
    if (!woken) throw_aborted();
  }

  // Takes `value` when there is room and no sender waits before it; leaves
  // it untouched otherwise.
  bool try_send(T& value) {
    std::shared_ptr<Wake> receiver;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) throw ChannelClosed();
      if (!send_waiters_.empty() || buffer_.size() >= capacity_) return false;
      buffer_.push_back(std::move(value));
      receiver = std::exchange(recv_wake_, nullptr);
    }
    if (receiver) receiver->notify();
    return true;
  }

  void blocking_send(T value) {
    std::unique_lock lock(mutex_);
    if (receiver_gone_) throw ChannelClosed();
    if (send_waiters_.empty() && buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      auto receiver = std::exchange(recv_wake_, nullptr);
      lock.unlock();
      if (receiver) receiver->notify();
      return;
    }
    auto waiter = std::make_shared<SendWaiter>(std::move(value), nullptr);
    send_waiters_.push_back(waiter);
    waiter->blocked.wait(lock, [&] { return waiter->state != SendWaiter::waiting; });
    if (waiter->state == SendWaiter::failed) throw ChannelClosed();
  }

  static asio::awaitable<std::optional<T>> recv(std::shared_ptr<ChannelState> self) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Wake> wake, replaced;
      {
        std::unique_lock lock(self->mutex_);
        if (auto value = self->pop_locked(lock)) co_return value;
        if (self->ended_locked()) co_return std::nullopt;
        // A stream parks its receiver once per value: one wake serves every
        // wait rather than a new one (a channel registered with the context)
        // each time. A notify kept from an aborted wait only sends this loop
        // round once more.
        if (!self->receiver_wake_ || !self->receiver_wake_->serves(executor))
          replaced = std::exchange(self->receiver_wake_, make_wake(executor));
        wake = self->receiver_wake_;
        self->recv_wake_ = wake;
      }
      replaced.reset();
      bool woken = false;
      try {
        woken = co_await wake->wait();
      } catch (const std::system_error&) {
      }
      if (!woken) {
        {
          std::lock_guard lock(self->mutex_);
          if (self->recv_wake_ == wake) self->recv_wake_ = nullptr;
        }
        throw_aborted();
      }
    }
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(mutex_);
    return pop_locked(lock);
  }

  asio::awaitable<void> closed() {
    co_await wait_for_flag(mutex_, receiver_gone_, closed_waiters_);
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }

  bool receiver_waiting() const {
    std::lock_guard lock(mutex_);
    return recv_wake_ != nullptr;
  }
  std::size_t senders_waiting() const {
    std::lock_guard lock(mutex_);
    return send_waiters_.size();
  }
  std::size_t closed_watchers() const {
    std::lock_guard lock(mutex_);
    return closed_waiters_.size();
  }

  // The receiver stops taking values; what is buffered can still be read.
  void close_receiver() {
    std::vector<std::shared_ptr<Wake>> wakes;
    std::shared_ptr<Wake> kept;  // let go of after unlocking
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return;
      receiver_gone_ = true;
      for (auto& waiter : send_waiters_) {
        waiter->state = SendWaiter::failed;
        if (waiter->wake)
          wakes.push_back(waiter->wake);
        else
          waiter->blocked.notify_one();
      }
      send_waiters_.clear();
      for (auto& wake : closed_waiters_.take()) wakes.push_back(std::move(wake));
      // A receive that waits now ends; and no wake may stay behind here, where
      // a sender on another thread could reach it after its context is gone.
      if (auto receiver = std::exchange(recv_wake_, nullptr)) wakes.push_back(std::move(receiver));
      kept = std::move(receiver_wake_);  // no receive waits after this
    }
    notify_all(wakes);
  }

  void drop_receiver() {
    close_receiver();
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(buffer_);  // values are destroyed after unlocking
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::shared_ptr<Wake> receiver;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) receiver = std::exchange(recv_wake_, nullptr);
    }
    if (receiver) receiver->notify();
  }

 private:
  struct SendWaiter {
    enum State { waiting, delivered, failed, cancelled };
    SendWaiter(T v, std::shared_ptr<Wake> w) : value(std::move(v)), wake(std::move(w)) {}
    T value;
    std::shared_ptr<Wake> wake;          // null for a blocking sender,
    std::condition_variable blocked;     // which waits on this instead
    State state = waiting;
  };

  bool ended_locked() const { return senders_ == 0 || receiver_gone_; }

  // Takes the oldest value and lets the first waiting sender's value in.
  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (buffer_.empty()) return std::nullopt;
    std::optional<T> value(std::move(buffer_.front()));
    buffer_.pop_front();
    std::shared_ptr<SendWaiter> admitted;
    if (!send_waiters_.empty()) {
      admitted = std::move(send_waiters_.front());
      send_waiters_.pop_front();
      buffer_.push_back(std::move(admitted->value));
      admitted->state = SendWaiter::delivered;
    }
    lock.unlock();
    if (admitted) {
      if (admitted->wake)
        admitted->wake->notify();
      else
        admitted->blocked.notify_one();
    }
    return value;
  }

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> buffer_;
  std::deque<std::shared_ptr<SendWaiter>> send_waiters_;
  std::shared_ptr<Wake> recv_wake_;      // the parked receive's, for a sender to notify
  std::shared_ptr<Wake> receiver_wake_;  // kept for the receiver's next wait
  WaitList closed_waiters_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
};

}  // namespace detail

// The sending side; copies share the queue, and the queue ends for the
// receiver when the last copy is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Waits while the queue is full; throws ChannelClosed once the receiver is
  // gone. Keep the Sender alive until the send completes.
  asio::awaitable<void> send(T value) { return detail::ChannelState<T>::send(state_, std::move(value)); }
  // Without waiting: true when `value` was queued (it is moved from), false
  // when the queue is full (it is left as it was); throws ChannelClosed once
  // the receiver is gone. A stream's producer queues most values this way,
  // without a coroutine frame for each.
  bool try_send(T& value) { return state_->try_send(value); }
  // For a thread outside the runtime: blocks it while the queue is full.
  void blocking_send(T value) { state_->blocking_send(std::move(value)); }

  // Completes when the receiver is gone.
  asio::awaitable<void> closed() {
    auto state = state_;
    co_await state->closed();
  }
  bool is_closed() const { return state_->is_closed(); }

  // Gives up this sender early (the queue ends when no sender is left).
  void reset() {
    if (auto state = std::exchange(state_, nullptr)) state->drop_sender();
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving side; dropping it fails every later send and drops what is
// still buffered.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // The next value, or std::nullopt at the end of the stream.
  asio::awaitable<std::optional<T>> recv() { return detail::ChannelState<T>::recv(state_); }
  // A buffered value, without waiting.
  std::optional<T> try_recv() { return state_->try_recv(); }

  // Refuses further sends but keeps buffered values readable.
  void close() { state_->close_receiver(); }
  std::size_t buffered() const { return state_->size(); }
  // Whether a recv() is parked, and how many sends wait for room: what tests
  // wait on to know another task has got that far.
  bool receiving() const { return state_->receiver_waiting(); }
  std::size_t senders_waiting() const { return state_->senders_waiting(); }
  // Senders waiting in closed() for this receiver to go.
  std::size_t closed_watchers() const { return state_->closed_watchers(); }

  void reset() {
    if (auto state = std::exchange(state_, nullptr)) state->drop_receiver();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new queue that holds at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace halvane::runtime
