#include "runtime/wake.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/executor.hpp"

namespace halvane::runtime::detail {

// The io_context beneath an executor or its strand; none for another kind.
// Also for the HTTP transfers' loop.
asio::io_context* io_context_of(const asio::any_io_executor& executor);
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  if (const auto* plain = target_of<Plain>(executor)) return &plain->context();
  if (const auto* strand = target_of<asio::strand<Plain>>(executor)) return &strand->get_inner_executor().context();
  return nullptr;
}

namespace {

// A wait's handler, parked until a notify or its cancellation. Not counted
// as the context's work: a runtime keeps its context running until it shuts
// down anyway, and a parked HTTP reader is not counted either.
template <class Handler>
using ParkedWait = ParkedHandler<Handler, bool>;

// Whether the handler runs on the context's own executor (no strand), and
// may be resumed right there by a step on one of the context's threads.
template <class Handler>
bool runs_alone(const Handler& handler) {
  return target_of<asio::io_context::executor_type>(asio::get_associated_executor(handler)) != nullptr;
}

// Waits woken during a step, each with what it was woken with.
using Woken = std::vector<std::pair<std::unique_ptr<Parked<bool>>, bool>>;

// The waits woken during this thread's current step of the HTTP loop.
struct StepEnd {
  bool open = false;
  Woken woken;
};
thread_local StepEnd step_end;

void hand_on(std::unique_ptr<Parked<bool>> waiting, bool alone, bool woken) {
  if (step_end.open && alone)
    step_end.woken.emplace_back(std::move(waiting), woken);
  else
    waiting->resume(Resume::deferred, woken);
}

}  // namespace

ResumeAtStepEnd::ResumeAtStepEnd() : outermost_(!step_end.open) { step_end.open = true; }

ResumeAtStepEnd::~ResumeAtStepEnd() {
  if (!outermost_) return;
  step_end.open = false;
  if (step_end.woken.empty()) return;
  Woken woken;
  woken.swap(step_end.woken);
  for (auto& [waiting, notified] : woken) waiting->resume(Resume::dispatched, notified);
  woken.clear();
  // The list keeps its room for the next step.
  if (step_end.woken.empty()) step_end.woken.swap(woken);
}

// A notify is a continuation of the notifier's step: the woken coroutine
// runs on this thread once that step is over, rather than waking another
// thread for it (a futex wake and a switch per hand-over of a queue).
struct Wake::Impl : std::enable_shared_from_this<Wake::Impl> {
  Impl(const asio::any_io_executor& e, std::shared_ptr<WakeList> l) : executor(e), list(std::move(l)) {}
  const asio::any_io_executor executor;
  const std::shared_ptr<WakeList> list;
  std::mutex mutex;
  bool kept = false;                     // a notify that came before the wait
  std::unique_ptr<Parked<bool>> parked;  // the wait under way
  bool parked_alone = false;             // runs_alone of its handler
  Impl* prev = nullptr;                  // in the list, under its lock
  Impl* next = nullptr;

  template <class Handler>
  void park(Handler handler);
  void cancel();
};

// Every wake of a context, so that its waits are dropped (their coroutines
// destroyed) while the context is torn down, as its own operations are:
// a parked wait owns its coroutine, whose frame may own the very wake.
struct WakeList {
  std::mutex mutex;
  Wake::Impl* first = nullptr;

  void add(Wake::Impl* impl) {
    std::lock_guard lock(mutex);
    impl->next = first;
    if (first) first->prev = impl;
    first = impl;
  }
  void remove(Wake::Impl* impl) {
    std::lock_guard lock(mutex);
    (impl->prev ? impl->prev->next : first) = impl->next;
    if (impl->next) impl->next->prev = impl->prev;
  }
  void drop_waits() {
    std::vector<std::unique_ptr<Parked<bool>>> dropped;
    {
      std::lock_guard lock(mutex);
      for (auto* impl = first; impl; impl = impl->next) {
        std::lock_guard impl_lock(impl->mutex);
        if (impl->parked) dropped.push_back(std::move(impl->parked));
      }
    }
    // Outside the lock: the coroutines let go of wakes (theirs among them)
    // as they are destroyed.
    dropped.clear();
  }
};

namespace {
struct WakeService : asio::execution_context::service {
  static asio::execution_context::id id;
  explicit WakeService(asio::execution_context& context) : asio::execution_context::service(context) {}
  // Shut down before the scheduler, which was there first.
  void shutdown() override { list->drop_waits(); }
  const std::shared_ptr<WakeList> list = std::make_shared<WakeList>();
};
asio::execution_context::id WakeService::id;
}  // namespace

template <class Handler>
void Wake::Impl::park(Handler handler) {
  std::unique_lock lock(mutex);
  if (std::exchange(kept, false)) {
    lock.unlock();
    resume_handler(Resume::deferred, std::move(handler), true);
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(handler);
  parked_alone = runs_alone(handler);
  parked = std::make_unique<ParkedWait<Handler>>(std::move(handler));
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel();
    });
  }
}

void Wake::Impl::cancel() {
  std::unique_ptr<Parked<bool>> waiting;
  {
    std::lock_guard lock(mutex);
    waiting = std::move(parked);
  }
  if (waiting) waiting->resume(Resume::deferred, false);
}

Wake::Wake(const asio::any_io_executor& executor)
    : impl_(std::make_shared<Impl>(
          executor, asio::use_service<WakeService>(asio::query(executor, asio::execution::context)).list)) {
  impl_->list->add(impl_.get());
}

// No wait is parked here: a waiting coroutine holds on to its wake.
Wake::~Wake() { impl_->list->remove(impl_.get()); }

bool Wake::serves(const asio::any_io_executor& executor) const { return impl_->executor == executor; }

void Wake::notify() {
  std::unique_ptr<Parked<bool>> waiting;
  bool alone = false;
  {
    std::lock_guard lock(impl_->mutex);
    waiting = std::move(impl_->parked);
    alone = impl_->parked_alone;
    if (!waiting) impl_->kept = true;
  }
  if (waiting) hand_on(std::move(waiting), alone, true);
}

asio::awaitable<bool> Wake::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [impl = impl_.get()](auto handler) { impl->park(std::move(handler)); }, asio::use_awaitable);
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
