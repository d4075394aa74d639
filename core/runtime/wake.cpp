#include "runtime/wake.hpp"

#include <algorithm>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace halvane::runtime::detail {

// A one-slot thread-safe channel: try_send never blocks and keeps a notify
// that arrives before the receiver, and a pending receive honours the
// caller's cancellation slot. (The dummy bool works around Asio 1.22's
// ambiguous traits for a void(error_code) channel.)
// Also for the HTTP transfers' loop.
asio::io_context* io_context_of(const asio::any_io_executor& executor);
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  if (const auto* plain = executor.target<Plain>()) return &plain->context();
  if (const auto* strand = executor.target<asio::strand<Plain>>()) return &strand->get_inner_executor().context();
  return nullptr;
}

namespace {
// Lives as long as the services of its context: a wake kept past the end of
// its context (a queue whose receiver outlived the runtime) learns from it
// that its channel's service is gone.
struct WakeLife : asio::execution_context::service {
  static asio::execution_context::id id;
  explicit WakeLife(asio::execution_context& context) : asio::execution_context::service(context) {}
  void shutdown() override {}
  std::shared_ptr<char> token = std::make_shared<char>();
};
asio::execution_context::id WakeLife::id;
}  // namespace

struct Wake::Impl {
  // A notify is a continuation of the notifier's step: the woken coroutine
  // runs on this thread once that step is over, rather than waking another
  // thread for it (a futex wake and a switch per hand-over of a queue).
  explicit Impl(const asio::any_io_executor& e)
      : life(asio::use_service<WakeLife>(asio::query(e, asio::execution::context)).token),
        executor(e),
        channel(asio::prefer(e, asio::execution::relationship.continuation), 1),
        context(io_context_of(e)) {}
  std::weak_ptr<char> life;
  asio::any_io_executor executor;
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
  asio::io_context* context;
};

Wake::Wake(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}

Wake::~Wake() {
  // The channel would unregister from a service that no longer exists; the
  // little it holds is left behind instead.
  if (impl_->life.expired()) (void)impl_.release();
}

bool Wake::serves(const asio::any_io_executor& executor) const { return impl_->executor == executor; }

void Wake::notify() {
  // When its context is torn down, Asio 1.22's channel service abandons the
  // waiting receives but leaves each channel marked as having a waiter, so a
  // send would then use a receive that is gone. Frames destroyed in that
  // teardown notify as they let go; once the context has stopped nobody can
  // be resumed anyway, so such a notify is dropped.
  if (impl_->context && impl_->context->stopped()) return;
  impl_->channel.try_send(asio::error_code{}, true);
}

asio::awaitable<Wake::Outcome> Wake::wait() {
  return impl_->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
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
    woken = Wake::notified(co_await wake->wait());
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
