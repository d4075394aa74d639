/*
 * Grants a lock to coroutines, which suspend instead of blocking a thread. acquire() takes it at
 * once only when the queue is empty and the state allows it; otherwise it queues a Waiter and
 * suspends on its Wake. release() frees the lock and books it for the next waiters under one hold
 * of mutex_, so no newcomer slips in between. Wakes are notified only after mutex_ is unlocked.
 */
#include "runtime/lock_state.hpp"

#include <asio/this_coro.hpp>

#include "runtime/wake.hpp"

namespace halvane::runtime::detail {

// Shared by queue_ and the suspended acquire(), so it outlives its removal from the queue. granted
// changes under mutex_ and tells a cancelled waiter whether it already owns the lock.
struct LockState::Waiter {
  bool exclusive;
  std::shared_ptr<Wake> wake;
  bool granted = false;
};

bool LockState::can_grant_locked(bool exclusive) const {
  return exclusive ? (!writer_ && readers_ == 0) : !writer_;
}

void LockState::grant_locked(bool exclusive) {
  if (exclusive)
    writer_ = true;
  else
    ++readers_;
}

bool LockState::try_lock_exclusive() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || !can_grant_locked(true)) return false;
  grant_locked(true);
  return true;
}

bool LockState::try_lock_shared() {
  // Readers queue behind a waiting writer so that writers are not starved.
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || !can_grant_locked(false)) return false;
  grant_locked(false);
  return true;
}

std::deque<std::shared_ptr<LockState::Waiter>> LockState::admit_locked() {
  std::deque<std::shared_ptr<Waiter>> admitted;
  // With a free lock and reader, reader, writer queued, both readers enter, readers_ becomes 2 and
  // the writer ends the loop.
  while (!queue_.empty() && can_grant_locked(queue_.front()->exclusive)) {
    auto waiter = std::move(queue_.front());
    queue_.pop_front();
    grant_locked(waiter->exclusive);
    waiter->granted = true;
    admitted.push_back(std::move(waiter));
  }
  return admitted;
}

void LockState::release(bool exclusive) {
  std::deque<std::shared_ptr<Waiter>> admitted;
  {
    std::lock_guard lock(mutex_);
    if (exclusive)
      writer_ = false;
    else
      --readers_;
    admitted = admit_locked();
  }
  for (auto& waiter : admitted) waiter->wake->notify();
}

void LockState::unlock_exclusive() { release(true); }
void LockState::unlock_shared() { release(false); }

asio::awaitable<void> LockState::acquire(bool exclusive) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && can_grant_locked(exclusive)) {
      grant_locked(exclusive);
      co_return;
    }
    waiter = std::make_shared<Waiter>(Waiter{exclusive, make_wake(executor)});
    queue_.push_back(waiter);
  }
  bool woken = false;
  try {
    woken = co_await waiter->wake->wait();
  } catch (const std::system_error&) {
  }
  if (woken) co_return;

  // Cancelled: leave the queue, or pass on a grant that raced with the
  // cancellation. Leaving may also let the waiters behind in (readers behind
  // a cancelled writer).
  bool granted = false;
  std::deque<std::shared_ptr<Waiter>> admitted;
  {
    std::lock_guard lock(mutex_);
    granted = waiter->granted;
    if (!granted) {
      std::erase(queue_, waiter);
      admitted = admit_locked();
    }
  }
  for (auto& w : admitted) w->wake->notify();
  // The grant is already counted in writer_ or readers_, and this caller gets no lock to unlock
  // later, so it must be given back here.
  if (granted) release(exclusive);
  throw_aborted();
}

}  // namespace halvane::runtime::detail
