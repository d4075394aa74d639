/*
 * Puts sleeps, ticks and alarms on the time of their execution context: its ManualTime where one
 * is installed, a steady_timer otherwise. Manual sleeps and alarms are parked by deadline under
 * mutex_; advance() takes out those that are due and wakes or posts them once the lock is
 * released. Changes to the counts notify changed_, on which wait_until() blocks. Alarm tells its
 * current setting from stale rings by a generation number.
 */
#include "runtime/timer.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/wake.hpp"

namespace halvane::runtime {

ManualTime* detail::manual_time(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  // use_service would create a ManualTime where there is none and so stop real time for the
  // context; has_service asks without creating.
  return asio::has_service<ManualTime>(context) ? &asio::use_service<ManualTime>(context) : nullptr;
}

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
  std::vector<ParkedAlarm> rung;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    // Entries due exactly at now_ are included: with a sleep parked for 300 ms, moving to 299
    // leaves it and one more takes it out.
    auto end = parked_.upper_bound(now_);
    for (auto it = parked_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    parked_.erase(parked_.begin(), end);
    auto alarms_end = alarms_.upper_bound(now_);
    for (auto it = alarms_.begin(); it != alarms_end; ++it) rung.push_back(std::move(it->second));
    alarms_.erase(alarms_.begin(), alarms_end);
  }
  changed_.notify_all();
  detail::notify_all(due);
  // Posted instead of called, so a ring runs on its alarm's executor and not on the thread moving
  // time.
  for (auto& alarm : rung) asio::post(alarm.executor, std::move(alarm.ring));
}

std::size_t ManualTime::sleepers() const {
  std::lock_guard lock(mutex_);
  return parked_.size() + alarms_.size();
}

std::size_t ManualTime::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

// ready runs with mutex_ held, so it must go by its two arguments; calling now() or sleepers()
// from it would lock the mutex again.
void ManualTime::wait_until(const std::function<bool(std::size_t, std::size_t)>& ready) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ready(started_, parked_.size() + alarms_.size()); });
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
    // Checked and parked under one lock, so advance() cannot pass the deadline in between; a
    // notify that comes before wait() is kept by the wake.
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
    // Searched by wake, since sleeps may share a deadline. The entry is already gone if advance()
    // took it just as the wait was cancelled; the sleep still ends as aborted.
    auto it = std::find_if(parked_.begin(), parked_.end(), [&](const auto& entry) { return entry.second == wake; });
    if (it != parked_.end()) parked_.erase(it);
  }
  changed_.notify_all();
  detail::throw_aborted();
}

std::uint64_t ManualTime::park_alarm(Clock::time_point at, const asio::any_io_executor& executor,
                                     std::function<void()> ring) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ++started_;
    if (at > now_) {
      // Tickets start at 1, which leaves 0 to mean that the ring was due and is posted below.
      ticket = next_ticket_++;
      alarms_.emplace(at, ParkedAlarm{ticket, executor, std::exchange(ring, {})});
    }
  }
  changed_.notify_all();
  if (ticket == 0) asio::post(executor, std::move(ring));
  return ticket;
}

void ManualTime::unpark_alarm(std::uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(alarms_.begin(), alarms_.end(), [&](const auto& entry) { return entry.second.ticket == ticket; });
    // advance() has already taken the alarm out and posts its ring; the generation check in the
    // ring then stops it.
    if (it == alarms_.end()) return;
    alarms_.erase(it);
  }
  changed_.notify_all();
}

// The ring of a setting runs only while that setting is the alarm's current
// one: cancel() and set() move the generation on, so a ring already posted
// for an earlier setting finds it changed and does nothing.
struct Alarm::State {
  State(const asio::any_io_executor& e, std::function<void()> r)
      : executor(e), manual(detail::manual_time(e)), ring(std::move(r)) {}
  asio::any_io_executor executor;
  ManualTime* manual;
  std::function<void()> ring;
  std::optional<asio::steady_timer> timer;  // real time only
  std::uint64_t generation = 0;
  std::uint64_t ticket = 0;  // the ManualTime's, while parked there
  bool set = false;
};

Alarm::Alarm(const asio::any_io_executor& executor, std::function<void()> ring)
    : state_(std::make_shared<State>(executor, std::move(ring))) {}

Alarm::~Alarm() { cancel(); }

void Alarm::set(Clock::time_point at) {
  cancel();
  State& s = *state_;
  s.set = true;
  // Holds the state weakly, so a ring still queued after the alarm is destroyed does nothing. On a
  // new alarm set twice, the first ring carries generation 1 and finds 2.
  auto ring = [weak = std::weak_ptr<State>(state_), generation = s.generation] {
    auto state = weak.lock();
    if (!state || state->generation != generation || !state->set) return;
    // Cleared before the call, so that the ring may set the alarm again and have that setting
    // stand.
    state->set = false;
    state->ticket = 0;
    state->ring();
  };
  if (s.manual) {
    s.ticket = s.manual->park_alarm(at, s.executor, std::move(ring));
    return;
  }
  if (!s.timer) s.timer.emplace(s.executor);
  s.timer->expires_at(at);
  s.timer->async_wait([ring = std::move(ring)](const std::error_code& ec) {
    // A cancelled wait arrives with an error; one that had already expired arrives without, and
    // the generation check drops it.
    if (!ec) ring();
  });
}

void Alarm::cancel() {
  State& s = *state_;
  ++s.generation;
  if (!s.set) return;
  s.set = false;
  if (s.manual && s.ticket) s.manual->unpark_alarm(std::exchange(s.ticket, 0));
  if (s.timer) s.timer->cancel();
}

bool Alarm::is_set() const { return state_->set; }

Alarm::Clock::time_point Alarm::now() const { return state_->manual ? state_->manual->now() : Clock::now(); }

std::chrono::steady_clock::time_point steady_now(const asio::any_io_executor& executor) {
  if (auto* manual = detail::manual_time(executor)) return manual->now();
  return std::chrono::steady_clock::now();
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  if (auto* manual = detail::manual_time(executor)) {
    co_await manual->sleep_until(deadline);
    co_return;
  }
  asio::steady_timer timer(executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  if (auto* manual = detail::manual_time(executor)) {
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
  // With a period of 10 and a tick due at 100, resuming at 104 makes the next one due at 110;
  // resuming at 125 finds 110 past and gives 135.
  next_ += period_;
  if (next_ <= now) next_ = now + period_;
}

}  // namespace halvane::runtime
