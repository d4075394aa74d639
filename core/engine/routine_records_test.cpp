// Saving and listing routines against a real database file.
#include "engine/routine_records.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/schedule.hpp"
#include "testing/error_of.hpp"
#include "testing/temp_dir.hpp"
#include "testing/time_zone.hpp"
#include "util/error.hpp"

namespace halvane::routines {
namespace {

using types::Routine;
using types::Schedule;

class SaveRoutine : public ::testing::Test {
 protected:
  Routine routine(Schedule schedule = Schedule::Interval{15}) {
    Routine r;
    r.agent_id = "default";
    r.name = "Digest";
    r.prompt = "Summarise my inbox";
    r.schedule = std::move(schedule);
    return r;
  }
  std::string error_of(Routine r) {
    return halvane::testing::error_of([&] { save(store, std::move(r), *clock); });
  }

  testing::TimeZone zone{"UTC"};
  testing::TempDir dir;
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(testing::utc_ms("2026-12-14T09:00:00Z") * 1'000'000);
  store::Store store = store::Store::open(dir / "router.db", {.clock = clock});
  const std::int64_t t0 = testing::utc_ms("2026-12-14T09:00:00Z");
};

TEST_F(SaveRoutine, RefusesWhatCannotRun) {
  Routine blank_name = routine();
  blank_name.name = " \n";
  Routine blank_prompt = routine();
  blank_prompt.prompt = "";
  Routine stranger = routine();
  stranger.agent_id = "nobody";
  // The tests come in this order: texts, schedule, agent.
  Routine everything_wrong = routine(Schedule::Interval{0});
  everything_wrong.name = "";
  everything_wrong.agent_id = "nobody";
  const std::vector<std::pair<Routine, std::string>> cases = {
      {blank_name, "a routine needs a name and a prompt"},
      {blank_prompt, "a routine needs a name and a prompt"},
      {everything_wrong, "a routine needs a name and a prompt"},
      {routine(Schedule::Interval{0}), "invalid schedule; use a time like 08:00"},
      {routine(Schedule::Daily{"08:05:00", {}}), "invalid schedule; use a time like 08:00"},
      {routine(Schedule::Daily{"24:00", {}}), "invalid schedule; use a time like 08:00"},
      {routine(Schedule::Daily{"8.05", {}}), "invalid schedule; use a time like 08:00"},
      {routine(Schedule::Daily{"08:00", {7, 8}}), "invalid schedule; use a time like 08:00"},
      {stranger, "unknown agent nobody"},
  };
  for (const auto& [r, text] : cases) EXPECT_EQ(error_of(r), text);
  EXPECT_TRUE(store.routines().empty());
}

TEST_F(SaveRoutine, NewRoutineGetsIdCreationAndNextRun) {
  Routine r = routine();
  r.id = "r-unknown";  // names nothing stored, so it is replaced
  r.name = "  Digest  ";
  r.last_status = "ok";
  const Routine saved = save(store, r, *clock);
  EXPECT_EQ(saved.id, "r18f1132a9a8ca000");  // "r" and the clock's nanoseconds in hex
  EXPECT_EQ(saved.name, "  Digest  ");
  EXPECT_EQ(saved.created_at, t0);
  EXPECT_EQ(saved.next_run, t0 + 900'000);
  EXPECT_EQ(saved.last_status, "ok");

  std::optional<Routine> stored = store.routine(saved.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->next_run, std::nullopt);
  Routine expected = saved;
  expected.next_run.reset();
  EXPECT_EQ(*stored, expected);
}

TEST_F(SaveRoutine, ChangesThatMoveTheLastRun) {
  Routine first = save(store, routine(), *clock);
  // A scheduled run started at S.
  const std::int64_t s = t0 + 1'000'000;
  Routine ran = *store.routine(first.id);
  ran.last_run = s;
  ran.last_status = "ok";
  ran.chat_id = "c1";
  store.put_routine(ran);
  std::vector<Routine> listed = store.routines();
  fill_next_runs(listed);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].next_run, s + 900'000);

  clock->set_ms(t0 + 5'000'000);
  const std::int64_t now = t0 + 5'000'000;

  // A new prompt or name keeps the run record; the caller's copy of it is ignored.
  Routine edit = first;
  edit.prompt = "Summarise my calendar";
  edit.last_run.reset();
  edit.chat_id.reset();
  edit.created_at = 42;
  Routine saved = save(store, edit, *clock);
  EXPECT_EQ(saved.id, first.id);
  EXPECT_EQ(saved.last_run, s);
  EXPECT_EQ(saved.chat_id, "c1");
  EXPECT_EQ(saved.last_status, "ok");
  EXPECT_EQ(saved.created_at, t0);
  EXPECT_EQ(saved.prompt, "Summarise my calendar");

  // A new schedule starts from now.
  edit.schedule = Schedule::Interval{30};
  saved = save(store, edit, *clock);
  EXPECT_EQ(saved.last_run, now);
  EXPECT_EQ(saved.next_run, now + 1'800'000);

  // Switching off keeps it; switching back on moves it again.
  clock->set_ms(now + 10);
  edit.enabled = false;
  saved = save(store, edit, *clock);
  EXPECT_EQ(saved.last_run, now);
  EXPECT_EQ(saved.next_run, std::nullopt);
  clock->set_ms(now + 20);
  edit.enabled = true;
  saved = save(store, edit, *clock);
  EXPECT_EQ(saved.last_run, now + 20);

  // Only the days of a daily schedule differing counts as a change too.
  edit.schedule = Schedule::Daily{"08:00", {1}};
  saved = save(store, edit, *clock);
  clock->set_ms(now + 30);
  edit.schedule = Schedule::Daily{"08:00", {1, 2}};
  saved = save(store, edit, *clock);
  EXPECT_EQ(saved.last_run, now + 30);
  EXPECT_EQ(saved.next_run, testing::utc_ms("2026-12-15T08:00:00Z"));
  EXPECT_EQ(store.routines().size(), 1u);
}

TEST_F(SaveRoutine, ListingFillsNextRunsAndPausedHaveNone) {
  Routine a = save(store, routine(), *clock);
  clock->advance(std::chrono::milliseconds(1));
  Routine b = routine(Schedule::Daily{"08:00", {}});
  b.enabled = false;
  b = save(store, b, *clock);
  std::vector<Routine> listed = store.routines();
  fill_next_runs(listed);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, a.id);
  EXPECT_EQ(listed[0].next_run, t0 + 900'000);
  EXPECT_EQ(listed[1].id, b.id);
  EXPECT_EQ(listed[1].next_run, std::nullopt);
}

}  // namespace
}  // namespace halvane::routines
