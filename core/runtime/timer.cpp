#include "runtime/timer.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/wake.hpp"

namespace halvane::runtime {
namespace {

ManualTime* manual_time(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  return asio::has_service<ManualTime>(context) ? &asio::use_service<ManualTime>(context) : nullptr;
}

}  // namespace

asio::execution_context::id ManualTime::id;

// Starts far from the epoch, like the steady clock, so that durations
// subtracted from it stay valid time points.
ManualTime::ManualTime(asio::execution_context& context)
    : asio::execution_context::service(context), now_(Clock::time_point(std::chrono::hours(24 * 365))) {}

ManualTime& ManualTime::install(asio::execution_context& context) {
  if (asio::has_service<ManualTime>(context)) return asio::use_service<ManualTime>(context);
  return asio::make_service<ManualTime>(context);
}

ManualTime::Clock::time_point ManualTime::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualTime::advance(Clock::duration by) {
  std::vector<std::shared_ptr<detail::Wake>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    auto end = parked_.upper_bound(now_);
    for (auto it = parked_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    parked_.erase(parked_.begin(), end);
  }
  changed_.notify_all();
  detail::notify_all(due);
}

std::size_t ManualTime::sleepers() const {
  std::lock_guard lock(mutex_);
  return parked_.size();
}

std::size_t ManualTime::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void ManualTime::wait_until(const std::function<bool(std::size_t, std::size_t)>& ready) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ready(started_, parked_.size()); });
}

void ManualTime::wait_for_sleepers(std::size_t n) const {
  wait_until([n](std::size_t, std::size_t sleepers) { return sleepers >= n; });
}

asio::awaitable<void> ManualTime::sleep_until(Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Wake> wake;
  {
    std::lock_guard lock(mutex_);
    ++started_;
    if (deadline > now_) {
      wake = detail::make_wake(executor);
      parked_.emplace(deadline, wake);
    }
  }
  changed_.notify_all();
  if (!wake) co_return;
  bool woken = false;
  try {
    woken = co_await wake->wait();
  } catch (const std::system_error&) {
  }
  if (woken) co_return;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(parked_.begin(), parked_.end(), [&](const auto& entry) { return entry.second == wake; });
    if (it != parked_.end()) parked_.erase(it);
  }
  changed_.notify_all();
  detail::throw_aborted();
}

std::chrono::steady_clock::time_point steady_now(const asio::any_io_executor& executor) {
  if (auto* manual = manual_time(executor)) return manual->now();
  return std::chrono::steady_clock::now();
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  if (auto* manual = manual_time(executor)) {
    co_await manual->sleep_until(deadline);
    co_return;
  }
  asio::steady_timer timer(executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  if (auto* manual = manual_time(executor)) {
    co_await manual->sleep_until(manual->now() + duration);
    co_return;
  }
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Interval::Interval(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period)
    : executor_(executor), period_(period), next_(steady_now(executor)) {}

asio::awaitable<void> Interval::tick() {
  co_await sleep_until(next_);
  const auto now = steady_now(executor_);
  next_ += period_;
  if (next_ <= now) next_ = now + period_;
}

}  // namespace halvane::runtime
