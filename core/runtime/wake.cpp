#include "runtime/wake.hpp"

#include <algorithm>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace halvane::runtime::detail {

// Also for the HTTP transfers' loop.
asio::io_context* io_context_of(const asio::any_io_executor& executor);
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  if (const auto* plain = executor.target<Plain>()) return &plain->context();
  if (const auto* strand = executor.target<asio::strand<Plain>>()) return &strand->get_inner_executor().context();
  return nullptr;
}

namespace {

// A parked wait, resumed once on its own executor.
struct Parked {
  virtual ~Parked() = default;
  virtual void complete(bool woken) = 0;
};

template <class Handler>
class ParkedWait final : public Parked {
 public:
  explicit ParkedWait(Handler handler) : handler_(std::move(handler)) {}
  // Dropped unresumed (its wake went first): its wait can no longer be
  // cancelled through this.
  ~ParkedWait() override {
    if (completed_) return;
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
  }
  // A notify is a continuation of the notifier's step: the woken coroutine
  // runs on this thread once that step is over, rather than waking another
  // thread for it (a futex wake and a switch per hand-over of a queue).
  void complete(bool woken) override {
    completed_ = true;
    auto executor = asio::get_associated_executor(handler_);
    asio::defer(executor, [handler = std::move(handler_), woken]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(woken);
    });
  }

 private:
  Handler handler_;
  bool completed_ = false;
};

}  // namespace

// No more than a flag and the one parked wait under a lock: a wake costs no
// service of the context, so one can be kept for many waits (a channel keeps
// its receiver's), and outlive the context while idle.
struct Wake::Impl {
  explicit Impl(const asio::any_io_executor& executor) : context(io_context_of(executor)) {}
  std::mutex mutex;
  bool notified = false;
  std::unique_ptr<Parked> parked;
  asio::io_context* context;

  void cancel() {
    std::unique_ptr<Parked> waiting;
    {
      std::lock_guard lock(mutex);
      waiting = std::move(parked);
    }
    if (waiting) waiting->complete(false);
  }
};

Wake::Wake(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}
Wake::~Wake() = default;

void Wake::notify() {
  // Once its context has stopped nobody can be resumed any more; frames
  // destroyed in the context's teardown notify as they let go, and such a
  // notify is dropped.
  if (impl_->context && impl_->context->stopped()) return;
  std::unique_ptr<Parked> waiting;
  {
    std::lock_guard lock(impl_->mutex);
    waiting = std::move(impl_->parked);
    if (!waiting) {
      impl_->notified = true;
      return;
    }
  }
  waiting->complete(true);
}

asio::awaitable<bool> Wake::wait() {
  {
    std::lock_guard lock(impl_->mutex);
    if (std::exchange(impl_->notified, false)) co_return true;
  }
  Impl* impl = impl_.get();
  auto initiation = [impl](auto handler) {
    using Handler = decltype(handler);
    std::unique_lock lock(impl->mutex);
    if (std::exchange(impl->notified, false)) {
      lock.unlock();
      ParkedWait<Handler>(std::move(handler)).complete(true);
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([impl](asio::cancellation_type) { impl->cancel(); });
    impl->parked = std::make_unique<ParkedWait<Handler>>(std::move(handler));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiation),
                                                                                     asio::use_awaitable);
}

std::shared_ptr<Wake> make_wake(const asio::any_io_executor& executor) {
  return std::make_shared<Wake>(executor);
}

void WaitList::remove(const std::shared_ptr<Wake>& wake) {
  wakes_.erase(std::remove(wakes_.begin(), wakes_.end(), wake), wakes_.end());
}

void notify_all(const std::vector<std::shared_ptr<Wake>>& wakes) {
  for (const auto& wake : wakes) wake->notify();
}

void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

asio::awaitable<void> wait_for_flag(std::mutex& mutex, const bool& flag, WaitList& waiters) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Wake> wake;
  {
    std::lock_guard lock(mutex);
    if (flag) co_return;
    wake = make_wake(executor);
    waiters.add(wake);
  }
  bool woken = false;
  try {
    woken = co_await wake->wait();
  } catch (const std::system_error&) {
  }
  if (!woken) {
    {
      std::lock_guard lock(mutex);
      waiters.remove(wake);
    }
    throw_aborted();
  }
}

}  // namespace halvane::runtime::detail
