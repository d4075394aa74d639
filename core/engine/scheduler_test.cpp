// The scheduler's passes, driven by a hand-moved wall clock and hand-moved
// timers, against a real database file.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <map>

#include <asio/this_coro.hpp>

#include "engine/schedule.hpp"
#include "testing/engine/test_routines.hpp"

namespace halvane::engine::test {
namespace {

using ::testing::ElementsAre;
using types::Schedule;

class Scheduler : public RoutineFixture {
 protected:
  // Starts the scheduler and waits for its first pass (and, unless told
  // otherwise, for the runs it started).
  void start(bool wait_runs = true) {
    engine.start_scheduler(rt.executor());
    Engine e = engine;
    on([e]() { return halvane::testing::until([e] { return e.scheduler_passes() >= 1; }); });
    if (wait_runs) wait_for_runs();
  }
  // Moves the timers on by `by` and waits for the pass it wakes and the
  // runs that pass started.
  void tick(std::chrono::milliseconds by = scheduler_period) {
    const std::uint64_t passes = engine.scheduler_passes();
    // Every run has ended, so the one sleeper is the scheduler.
    time.wait_for_sleepers(1);
    time.advance(by);
    Engine e = engine;
    on([e, passes]() { return halvane::testing::until([e, passes] { return e.scheduler_passes() > passes; }); });
    wait_for_runs();
  }
  // The routines by name, as stored now.
  std::map<std::string, types::Routine> by_name() {
    Engine e = engine;
    std::map<std::string, types::Routine> out;
    for (auto& r : on([e]() { return ops::routines(e, std::nullopt); })) out[r.name] = r;
    return out;
  }
  std::vector<std::string> prompts_run() {
    std::vector<std::string> out;
    for (const auto& c : script.calls()) out.push_back(c.prompt);
    return out;
  }
};

struct DueCase {
  std::chrono::minutes later;
  std::vector<std::string> ran;
};

class DuePass : public Scheduler, public ::testing::WithParamInterface<DueCase> {};

TEST_P(DuePass, StartsWhatIsDue) {
  const DueCase& c = GetParam();
  const std::int64_t t0 = files.clock->now_ms();
  save("quarter", "quarter", Schedule::Interval{15});
  save("hourly", "hourly", Schedule::Interval{60});
  save("paused", "paused", Schedule::Interval{15}, false);
  start();
  EXPECT_TRUE(script.calls().empty());
  const std::int64_t now = t0 + std::chrono::milliseconds(c.later).count();
  files.clock->set_ms(now);
  tick();
  std::vector<std::string> ran = prompts_run();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, c.ran);
  auto routines = by_name();
  for (const auto& name : c.ran) {
    EXPECT_EQ(routines[name].last_run, now) << name;
    EXPECT_EQ(routines[name].last_status, "ok") << name;
  }
  EXPECT_EQ(routines["quarter"].next_run, c.ran.empty() ? t0 + 900000 : now + 900000);
  EXPECT_EQ(routines["paused"].last_run, std::nullopt);
  EXPECT_EQ(routines["paused"].next_run, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Scheduler, DuePass,
                         ::testing::Values(DueCase{std::chrono::minutes(5), {}},
                                           DueCase{std::chrono::minutes(20), {"quarter"}},
                                           DueCase{std::chrono::minutes(61), {"hourly", "quarter"}}));

// However many occurrences went by while the application was closed or the
// machine slept, a routine runs once, and then follows from that run.
TEST_F(Scheduler, MissedOccurrencesGiveOneRun) {
  save("quarter", "quarter", Schedule::Interval{15});
  files.clock->advance(std::chrono::hours(10));
  start();
  EXPECT_EQ(script.calls().size(), 1u);
  const std::int64_t first = files.clock->now_ms();
  EXPECT_EQ(by_name()["quarter"].next_run, first + 900000);

  tick();
  EXPECT_EQ(script.calls().size(), 1u);

  // A suspend: the wall clock jumps while the timers hardly move.
  files.clock->advance(std::chrono::hours(10));
  tick();
  EXPECT_EQ(script.calls().size(), 2u);
  EXPECT_EQ(by_name()["quarter"].last_run, files.clock->now_ms());
}

TEST_F(Scheduler, WakesWhenTheNextRoutineIsDue) {
  files.clock->set_ms(halvane::testing::utc_ms("2026-12-14T07:59:50Z"));
  save("morning", "morning", Schedule::Daily{"08:00", {}});
  start();
  EXPECT_TRUE(script.calls().empty());
  // Ten seconds of the timers, not the whole period, bring the next pass.
  files.clock->set_ms(halvane::testing::utc_ms("2026-12-14T08:00:00Z"));
  tick(std::chrono::seconds(10));
  EXPECT_EQ(prompts_run(), std::vector<std::string>{"morning"});
}

// A routine running when it comes due again loses that occurrence; the
// running one is left alone.
TEST_F(Scheduler, ARoutineStillRunningIsNotStartedAgain) {
  script.act = ScriptedTurn::Act::hold;
  types::Routine r = save("quarter", "quarter", Schedule::Interval{15});
  const std::int64_t started = files.clock->now_ms();
  run(r.id);
  script.wait_begun(1);
  start(false);
  files.clock->advance(std::chrono::minutes(16));
  const std::uint64_t passes = engine.scheduler_passes();
  // The scheduler and the held run's time limit.
  time.wait_for_sleepers(2);
  time.advance(scheduler_period);
  Engine e = engine;
  on([e, passes]() { return halvane::testing::until([e, passes] { return e.scheduler_passes() > passes; }); });
  script.release();
  wait_for_runs();
  EXPECT_EQ(script.calls().size(), 1u);
  types::Routine now = *stored(r.id);
  // The occurrence was consumed when the pass found it due, then the run
  // that was going recorded its own start.
  EXPECT_EQ(now.last_run, started);
  EXPECT_EQ(now.last_status, "ok");
}

// As a command handler starts it: from a task on the loop, where the
// scheduler's first pass begins at once, before start_scheduler returns.
asio::awaitable<void> start_from_the_loop(Engine e) {
  auto executor = co_await asio::this_coro::executor;
  e.start_scheduler(executor);
  // A second start while the first is going is refused.
  e.start_scheduler(executor);
  // g++ 12 destroys a temporary closure in a co_await expression twice: one
  // that owns an Engine copy would drop the engine's state early. This one
  // only refers to it.
  co_await halvane::testing::until([&e] { return e.scheduler_passes() >= 1; });
}

TEST_F(Scheduler, StartsFromATaskOnTheLoop) {
  save("quarter", "quarter", Schedule::Interval{15});
  files.clock->advance(std::chrono::minutes(16));
  Engine e = engine;
  on([e]() { return start_from_the_loop(e); });
  wait_for_runs();
  EXPECT_EQ(prompts_run(), std::vector<std::string>{"quarter"});
  EXPECT_EQ(by_name()["quarter"].last_status, "ok");
  tick();
  EXPECT_EQ(script.calls().size(), 1u);
}

// Stopping ends a run in progress and the scheduler with it; a new start
// runs again.
TEST_F(Scheduler, StopEndsARunInProgress) {
  script.act = ScriptedTurn::Act::stall;
  save("quarter", "quarter", Schedule::Interval{15});
  files.clock->advance(std::chrono::minutes(16));
  start(false);
  script.wait_begun(1);
  EXPECT_EQ(running(), 1u);
  Engine e = engine;
  on([e]() { return e.stop_scheduler(); });
  EXPECT_EQ(running(), 0u);
  const std::uint64_t passes = engine.scheduler_passes();

  script.act = ScriptedTurn::Act::reply;
  files.clock->advance(std::chrono::minutes(16));
  engine.start_scheduler(rt.executor());
  on([e, passes]() { return halvane::testing::until([e, passes] { return e.scheduler_passes() > passes; }); });
  wait_for_runs();
  EXPECT_EQ(script.calls().size(), 2u);
  EXPECT_EQ(by_name()["quarter"].last_status, "ok");
}

}  // namespace
}  // namespace halvane::engine::test
