/*
 * Drives time-outs, intervals and alarms on real Runtime instances, mostly by running a coroutine
 * that turns its outcome into a string or a count, which the test thread then compares. The
 * real-time tests pit something short against something far longer, so a wrong winner shows up as
 * different text or as a hang. The manual-time tests install a ManualTime before they start a
 * coroutine, wait until the expected number of sleeps is parked, and only then advance it.
 */
#include "runtime/timeout.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

namespace halvane::runtime {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

// Waits forever and records that it was cancelled rather than left behind.
awaitable<int> wait_forever(std::atomic<bool>& cancelled) {
  try {
    co_await sleep(24h);
  } catch (const std::system_error&) {
    cancelled = true;
    // Passed on because with_timeout throws TimeoutError only when op ended with an error;
    // returning 0 here would count as a result in time.
    throw;
  }
  co_return 0;
}

TEST(WithTimeout, FiresAndCancelsTheOperation) {
  Runtime rt;
  std::atomic<bool> cancelled{false};
  auto text = rt.block_on([&]() -> awaitable<std::string> {
    try {
      co_await with_timeout(30ms, wait_forever(cancelled));
    } catch (const TimeoutError& e) {
      EXPECT_EQ(e.limit(), 30ms);
      co_return std::string(e.what());
    }
    co_return std::string("no time-out");
  });
  EXPECT_EQ(text, "timed out after 30 ms");
  // with_timeout returns only after the operation has wound down.
  EXPECT_TRUE(cancelled.load());
}

TEST(WithTimeout, GivesTheResultInTime) {
  Runtime rt;
  auto v = rt.block_on([]() -> awaitable<std::string> {
    auto quick = []() -> awaitable<std::string> {
      co_await sleep(1ms);
      co_return std::string("answer");
    };
    // The string comes back through the optional that race() wraps around a non-void result, and
    // the hour's timer is cancelled as soon as quick() ends.
    co_return co_await with_timeout(1h, quick());
  });
  EXPECT_EQ(v, "answer");
}

TEST(WithTimeout, PassesTheOperationsErrorOn) {
  Runtime rt;
  auto text = rt.block_on([]() -> awaitable<std::string> {
    auto failing = []() -> awaitable<void> {
      co_await sleep(1ms);
      throw Error("peer refused");
    };
    // TimeoutError derives from Error, so its handler has to come first; in the other order a
    // time-out would be caught as a plain Error and give its own text.
    try {
      co_await with_timeout(std::chrono::seconds(60), failing());
    } catch (const TimeoutError&) {
      co_return std::string("timed out");
    } catch (const Error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no error");
  });
  EXPECT_EQ(text, "peer refused");
}

TEST(WithTimeout, CancelsAChannelReceive) {
  Runtime rt;
  auto outcome = rt.block_on([]() -> awaitable<std::string> {
    auto [tx, rx] = channel<int>(1);
    std::string text = "no time-out";
    try {
      co_await with_timeout(5ms, rx.recv());
    } catch (const TimeoutError& e) {
      text = e.what();
    }
    // The queue still works after the cancelled receive.
    co_await tx.send(4);
    auto v = co_await rx.recv();
    co_return text + " then " + std::to_string(v.value_or(-1));
  });
  EXPECT_EQ(outcome, "timed out after 5 ms then 4");
}

// Each win cancels its timer at once (a left-over wait of a day would hold
// this up), for results, plain completions and the operation's own errors.
TEST(WithTimeout, AnOperationThatWinsEveryTimeLeavesNoTimerWaiting) {
  Runtime rt;
  auto outcome = rt.block_on([]() -> awaitable<std::string> {
    auto [tx, rx] = channel<int>(1);
    auto here = co_await asio::this_coro::executor;
    // A sender stays here, so the last receive waits rather than ends.
    auto feed = [tx = tx]() mutable -> awaitable<void> {
      for (int i = 0; i < 3000; ++i) co_await tx.send(i);
    };
    auto feeder = spawn(here, std::move(feed));
    int sum = 0;
    // The remainder of i picks how the operation ends: with a value, as void, or by throwing, 1000
    // rounds of each.
    for (int i = 0; i < 3000; ++i) {
      switch (i % 3) {
        case 0:
          sum += (co_await with_timeout(24h, rx.recv())).value_or(-1000000);
          break;
        case 1: {
          // Kept in a named local because the coroutine reads its captures through the lambda
          // object, which has to live until the await is over.
          auto next = [&rx, &sum]() -> awaitable<void> { sum += (co_await rx.recv()).value_or(-1000000); };
          co_await with_timeout(24h, next());
          break;
        }
        default: {
          auto failing = [&rx, &sum]() -> awaitable<void> {
            sum += (co_await rx.recv()).value_or(-1000000);
            throw Error("refused");
          };
          try {
            co_await with_timeout(24h, failing());
          } catch (const TimeoutError&) {
            co_return std::string("timed out");
          } catch (const Error&) {
          }
        }
      }
    }
    co_await feeder.join();
    // The limit still works after all that.
    std::string text = "no time-out";
    try {
      co_await with_timeout(1ms, rx.recv());
    } catch (const TimeoutError& e) {
      text = e.what();
    }
    co_return std::to_string(sum) + ", " + text;
  });
  // 0 + 1 + ... + 2999 is 4498500, the sum when each number sent is received once.
  EXPECT_EQ(outcome, std::to_string(2999 * 3000 / 2) + ", timed out after 1 ms");
}

TEST(WithTimeout, AnAbortOfTheCallerReachesTheOperation) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = channel<int>(1);
  for (int round = 0; round < 200; ++round) {
    auto waiting =
        rt.spawn([&rx]() -> awaitable<std::optional<int>> { co_return co_await with_timeout(24h, rx.recv()); });
    while (!rx.receiving()) std::this_thread::yield();
    // Aborted only once the receive is parked, so the cancellation has to travel through the race
    // to a waiting operation.
    waiting.abort();
    EXPECT_THROW(waiting.wait_blocking(), Aborted);
    // The task ends only after both sides of the race have, so no receive is left by now.
    EXPECT_FALSE(rx.receiving());
  }
  // The queue still works after the aborted receives.
  auto v = rt.block_on([&]() -> awaitable<std::optional<int>> {
    co_await tx.send(7);
    co_return co_await with_timeout(24h, rx.recv());
  });
  EXPECT_EQ(v, std::optional<int>(7));
}

TEST(Interval, TicksRepeatedly) {
  Runtime rt;
  auto ticks = rt.block_on([]() -> awaitable<int> {
    Interval interval(co_await asio::this_coro::executor, 1ms);
    int n = 0;
    for (; n < 5; ++n) co_await interval.tick();
    co_return n;
  });
  EXPECT_EQ(ticks, 5);
}

TEST(ManualTime, DrivesTimeOutsOnlyWhenMoved) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto& time = ManualTime::install(rt.context());
  auto [tx, rx] = channel<int>(1);
  auto task = rt.spawn([&rx]() -> awaitable<std::string> {
    try {
      co_await with_timeout(300ms, rx.recv());
    } catch (const TimeoutError& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no time-out");
  });
  // The deadline is the time at which the sleep begins plus 300 ms; advancing by 299 ms before it
  // is parked would leave it due at 599.
  time.wait_for_sleepers(1);
  time.advance(299ms);
  EXPECT_EQ(time.sleepers(), 1u);
  EXPECT_FALSE(task.is_finished());
  // Now the time equals the deadline exactly, which counts as due.
  time.advance(1ms);
  EXPECT_EQ(task.wait_blocking(), "timed out after 300 ms");
  EXPECT_EQ(time.sleepers(), 0u);
  EXPECT_EQ(time.started(), 1u);
}

TEST(ManualTime, TicksAndAbortedSleepsLeaveNothingParked) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto& time = ManualTime::install(rt.context());
  auto ticker = rt.spawn([]() -> awaitable<int> {
    Interval interval(co_await asio::this_coro::executor, 1s);
    for (int n = 0; n < 3; ++n) co_await interval.tick();
    co_return 3;
  });
  // The first tick is at once; each later one waits for a second to pass.
  for (std::size_t tick = 2; tick <= 3; ++tick) {
    // The first tick's sleep counts as started though it never parks, so the second tick shows as
    // two started and one parked, the third as three and one.
    time.wait_until([tick](std::size_t started, std::size_t sleepers) { return started == tick && sleepers == 1; });
    time.advance(1s);
  }
  EXPECT_EQ(ticker.wait_blocking(), 3);

  auto sleeper = rt.spawn(sleep(24h));
  time.wait_for_sleepers(1);
  sleeper.abort();
  // The sleep takes its own entry out as it unwinds, which may be after abort() has returned,
  // hence a wait rather than a check.
  time.wait_until([](std::size_t, std::size_t sleepers) { return sleepers == 0; });
  EXPECT_THROW(sleeper.wait_blocking(), Aborted);
}

// Rings come in time order on the alarm's executor, once per setting; a
// setting replaced or cancelled never rings, one already past rings at once.
TEST(Alarm, RingsOnceForItsLatestSettingAndNeverOnceCancelled) {
  for (std::size_t threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " worker threads");
    Runtime rt(RuntimeOptions{.worker_threads = threads});
    auto rung = rt.block_on([]() -> awaitable<std::vector<std::string>> {
      auto executor = co_await asio::this_coro::executor;
      // Declared before the alarms so that it outlives them: their rings write to it by reference.
      std::vector<std::string> rung;
      auto [tx, rx] = oneshot<bool>();
      auto done = std::make_shared<OneshotSender<bool>>(std::move(tx));
      Alarm cancelled(executor, [&rung] { rung.push_back("cancelled"); });
      Alarm replaced(executor, [&rung] { rung.push_back("replaced"); });
      Alarm past(executor, [&rung] { rung.push_back("past"); });
      Alarm last(executor, [&rung, done] {
        rung.push_back("last");
        done->send(true);
      });
      // One reading of the clock for the settings below fixes their order: past at -1 s, replaced
      // at 10 ms, last at 30 ms.
      const auto now = last.now();
      cancelled.set(now + 5ms);
      cancelled.cancel();
      replaced.set(now + 5ms);
      replaced.set(now + 10ms);
      past.set(now - 1s);
      last.set(now + 30ms);
      if (!last.is_set() || cancelled.is_set()) rung.push_back("wrongly set");
      co_await rx.recv();
      // The setting is cleared before the ring runs, so the alarm already counts as unset when the
      // sender wakes this coroutine.
      if (last.is_set()) rung.push_back("set after ringing");
      co_return rung;
    });
    EXPECT_EQ(rung, (std::vector<std::string>{"past", "replaced", "last"}));
  }
}

// Under a ManualTime an alarm is a sleeper while it is set, rings when time
// reaches it (here setting itself again from its ring) and is taken back at
// once when cancelled.
TEST(Alarm, UnderManualTimeIsASleeperOnlyWhileSet) {
  for (std::size_t threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " worker threads");
    Runtime rt(RuntimeOptions{.worker_threads = threads});
    auto& time = ManualTime::install(rt.context());
    auto [stop_tx, stop_rx] = oneshot<bool>();
    auto task = rt.spawn([&time, rx = std::move(stop_rx)]() mutable -> awaitable<std::pair<int, std::size_t>> {
      auto executor = co_await asio::this_coro::executor;
      int rings = 0;
      // An optional so that the ring, built before the alarm exists, can refer to the alarm it
      // belongs to.
      std::optional<Alarm> alarm;
      alarm.emplace(executor, [&] {
        if (++rings == 1) alarm->set(alarm->now() + 1s);
      });
      alarm->set(alarm->now() + 1s);
      co_await rx.recv();
      alarm->set(alarm->now() + 1h);
      alarm->cancel();
      co_return std::pair{rings, time.sleepers()};
    });
    time.wait_until([](std::size_t started, std::size_t sleepers) { return started == 1 && sleepers == 1; });
    time.advance(999ms);
    time.advance(1ms);
    // The second setting is made inside the ring on a worker thread, so the test waits for it
    // before moving time again; otherwise its deadline would be counted from a later now.
    time.wait_until([](std::size_t started, std::size_t sleepers) { return started == 2 && sleepers == 1; });
    time.advance(1s);
    // advance() takes the due alarm out before it returns, and the second ring sets nothing new,
    // so this holds whether or not that ring has run yet.
    EXPECT_EQ(time.sleepers(), 0u);
    stop_tx.send(true);
    auto [rings, sleepers_after_cancel] = task.wait_blocking();
    EXPECT_EQ(rings, 2);
    EXPECT_EQ(sleepers_after_cancel, 0u);
    // One setting at the start, one from the first ring and the hour-long one that was cancelled.
    EXPECT_EQ(time.started(), 3u);
  }
}

}  // namespace
}  // namespace halvane::runtime
