#pragma once
// Sleeping and fixed-period ticks, both interruptible like any other wait.
// They run on real time unless a ManualTime is installed on their context,
// which tests move by hand (with_timeout sleeps through the same path).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/steady_timer.hpp>

namespace halvane::runtime {

class ManualTime;

namespace detail {
class Wake;
// The ManualTime installed on this executor's context, if any.
ManualTime* manual_time(const asio::any_io_executor& executor);
}  // namespace detail

asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);
// The time sleeps on this executor's context measure against.
std::chrono::steady_clock::time_point steady_now(const asio::any_io_executor& executor);

// The first tick() completes at once, each later one a period after the
// previous tick was due; ticks missed while the owner was busy are skipped.
class Interval {
 public:
  Interval(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period);
  asio::awaitable<void> tick();

 private:
  asio::any_io_executor executor_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

// A call at a set time on the executor it was made with, for a limit
// watched beside some work instead of raced against each of its steps: a
// stream's idle limit raced against every piece it reads would cost a timer
// wait, a coroutine and a turn of the event loop per piece, where an alarm
// is set once per limit. Under a ManualTime it counts as a sleeper while it
// is set. Not thread-safe: set, cancel and destroy it on its executor (a
// strand serialises the call with the rest of its owner's work).
class Alarm {
 public:
  using Clock = std::chrono::steady_clock;
  Alarm(const asio::any_io_executor& executor, std::function<void()> ring);
  ~Alarm();  // cancels it
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Rings once at `at` (through the executor, at once when that has passed),
  // instead of any setting that has not rung yet.
  void set(Clock::time_point at);
  // No ring from the current setting, not even one already on its way.
  void cancel();
  bool is_set() const;
  // The time it measures against (the ManualTime's, where one is installed).
  Clock::time_point now() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Time for every sleep of one io_context, moved only by advance(): tests
// then wait on events (how many sleeps are parked) instead of racing real
// time. Install it before the first sleep on that context.
//
//   auto& time = runtime::ManualTime::install(rt.context());
//   auto task = rt.spawn(with_timeout(300ms, op()));
//   time.wait_for_sleepers(1);
//   time.advance(300ms);   // the time-out fires now, however slow the machine
class ManualTime : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static asio::execution_context::id id;

  explicit ManualTime(asio::execution_context& context);
  static ManualTime& install(asio::execution_context& context);

  Clock::time_point now() const;
  // Moves time on and wakes every sleep that is due by then.
  void advance(Clock::duration by);

  // Sleeps parked now (not yet due), and sleeps begun so far; an alarm's
  // setting counts as a sleep.
  std::size_t sleepers() const;
  std::size_t started() const;
  // Blocks the calling thread (never a runtime thread) until `ready(started,
  // sleepers)` holds.
  void wait_until(const std::function<bool(std::size_t started, std::size_t sleepers)>& ready) const;
  void wait_for_sleepers(std::size_t n) const;

  asio::awaitable<void> sleep_until(Clock::time_point deadline);

 private:
  friend class Alarm;
  // An alarm's setting: `ring` is posted once time reaches `at`. Gives a
  // ticket for unpark_alarm (0 when it is due already and was posted).
  std::uint64_t park_alarm(Clock::time_point at, const asio::any_io_executor& executor, std::function<void()> ring);
  void unpark_alarm(std::uint64_t ticket);
  struct ParkedAlarm {
    std::uint64_t ticket;
    asio::any_io_executor executor;
    std::function<void()> ring;
  };

  void shutdown() override {}

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Clock::time_point now_;
  std::multimap<Clock::time_point, std::shared_ptr<detail::Wake>> parked_;
  std::multimap<Clock::time_point, ParkedAlarm> alarms_;
  std::uint64_t next_ticket_ = 1;
  std::size_t started_ = 0;
};

}  // namespace halvane::runtime
