#include "engine/schedule.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "testing/time_zone.hpp"

namespace halvane::routines {
namespace {

using testing::utc_ms;
using types::Schedule;

Schedule daily(std::string time, std::vector<std::uint8_t> days = {}) {
  return Schedule::Daily{std::move(time), std::move(days)};
}
Schedule every(std::uint32_t minutes) { return Schedule::Interval{minutes}; }

TEST(Describe, IntervalsAndDays) {
  const std::vector<std::pair<Schedule, std::string>> cases = {
      {every(60), "Every hour"},
      {every(120), "Every 2 hours"},
      {every(180), "Every 3 hours"},
      {every(90), "Every 90 minutes"},
      {every(1), "Every minute"},
      {every(0), "Every 0 minutes"},
      {every(15), "Every 15 minutes"},
      {daily("08:00"), "Every day at 08:00"},
      {daily("08:00", {1, 2, 3, 4, 5}), "Weekdays at 08:00"},
      {daily("08:00", {5, 4, 3, 2, 1, 1}), "Weekdays at 08:00"},
      {daily("08:00", {6, 0}), "Weekends at 08:00"},
      {daily("08:00", {3, 1, 3}), "Mon, Wed at 08:00"},
      {daily("08:00", {0, 1, 2, 3, 4, 5, 6}), "Every day at 08:00"},
      {daily("08:00", {6, 9, 2}), "Tue, Sat at 08:00"},
      {daily(" 8:05 ", {0}), "Sun at  8:05 "},
  };
  for (const auto& [schedule, text] : cases) EXPECT_EQ(describe(schedule), text) << schedule.serialize();
}

TEST(ListLine, NamesScheduleAndPause) {
  types::Routine r;
  r.name = "Morning briefing";
  r.prompt = "Summarise the news";
  r.schedule = daily("07:30", {1, 2, 3, 4, 5});
  EXPECT_EQ(list_line(r), "- Morning briefing (Weekdays at 07:30): Summarise the news");
  r.enabled = false;
  r.schedule = every(60);
  EXPECT_EQ(list_line(r), "- Morning briefing (Every hour, paused): Summarise the news");
}

TEST(NextAfter, Intervals) {
  EXPECT_EQ(next_after(every(15), 1'000), 1'000 + 900'000);
  EXPECT_EQ(next_after(every(1), -60'000), 0);
  EXPECT_EQ(next_after(every(0), 1'000), std::nullopt);
  // Past the end of time there is no next run rather than an overflow.
  EXPECT_EQ(next_after(every(4'000'000'000u), std::numeric_limits<std::int64_t>::max() - 1), std::nullopt);
}

TEST(NextAfter, TimesOfDayThatReadAndThatDoNot) {
  testing::TimeZone zone("UTC");
  const std::int64_t after = utc_ms("2026-12-14T00:00:00Z");
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"08:05", utc_ms("2026-12-14T08:05:00Z")},
      {"8:05", utc_ms("2026-12-14T08:05:00Z")},
      {" 08:05 ", utc_ms("2026-12-14T08:05:00Z")},
      {"\t8:5\n", utc_ms("2026-12-14T08:05:00Z")},
      {"0:00", utc_ms("2026-12-15T00:00:00Z")},
      {"23:59", utc_ms("2026-12-14T23:59:00Z")},
      {"08:05:00", std::nullopt},
      {"24:00", std::nullopt},
      {"08:60", std::nullopt},
      {"8.05", std::nullopt},
      {"008:05", std::nullopt},
      {"08:", std::nullopt},
      {":05", std::nullopt},
      {"08 :05", std::nullopt},
      {"+8:05", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [time, expected] : cases) EXPECT_EQ(next_after(daily(time), after), expected) << time;
}

struct DailyCase {
  const char* zone;
  Schedule schedule;
  const char* after;  // UTC
  std::optional<const char*> expected;  // UTC
  const char* why;
};

TEST(NextAfter, DailyAcrossZonesAndClockChanges) {
  const std::vector<DailyCase> cases = {
      // UTC.
      {"UTC", daily("08:00"), "2026-12-14T07:59:00Z", "2026-12-14T08:00:00Z", "later today"},
      {"UTC", daily("08:00"), "2026-12-14T08:00:00Z", "2026-12-15T08:00:00Z", "strictly later"},
      {"UTC", daily("08:00"), "2026-12-31T09:00:00Z", "2027-01-01T08:00:00Z", "new year"},
      // 2026-12-14 is a Monday.
      {"UTC", daily("08:00", {1}), "2026-12-14T09:00:00Z", "2026-12-21T08:00:00Z", "eighth day"},
      {"UTC", daily("08:00", {1, 2, 3, 4, 5}), "2026-12-18T09:00:00Z", "2026-12-21T08:00:00Z", "weekend skipped"},
      {"UTC", daily("08:00", {6, 0}), "2026-12-14T09:00:00Z", "2026-12-19T08:00:00Z", "Saturday"},
      {"UTC", daily("08:00", {7, 9}), "2026-12-14T09:00:00Z", std::nullopt, "no weekday"},
      {"UTC", daily("08:00", {9, 3}), "2026-12-14T09:00:00Z", "2026-12-16T08:00:00Z", "Wednesday"},

      // Berlin: 2026-03-29 02:00 CET jumps to 03:00 CEST; 2026-10-25 03:00
      // CEST goes back to 02:00 CET.
      {"Europe/Berlin", daily("08:00"), "2026-12-14T06:59:00Z", "2026-12-14T07:00:00Z", "07:59 local"},
      {"Europe/Berlin", daily("08:00"), "2026-12-14T07:00:00Z", "2026-12-15T07:00:00Z", "08:00 local"},
      {"Europe/Berlin", daily("08:00"), "2026-12-14T23:30:00Z", "2026-12-15T07:00:00Z", "already tomorrow"},
      {"Europe/Berlin", daily("23:30"), "2026-03-28T22:30:05Z", "2026-03-29T21:30:00Z", "short day kept"},
      {"Europe/Berlin", daily("08:00"), "2026-03-28T22:30:00Z", "2026-03-29T06:00:00Z", "morning of short day"},
      {"Europe/Berlin", daily("02:30"), "2026-03-28T11:00:00Z", "2026-03-29T01:00:00Z", "skipped hour: 03:00"},
      {"Europe/Berlin", daily("02:00"), "2026-03-28T11:00:00Z", "2026-03-29T01:00:00Z", "skipped hour start"},
      {"Europe/Berlin", daily("02:30"), "2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z", "day after the jump"},
      {"Europe/Berlin", daily("03:00"), "2026-03-28T11:00:00Z", "2026-03-29T01:00:00Z", "first valid time"},
      {"Europe/Berlin", daily("02:30"), "2026-10-24T10:00:00Z", "2026-10-25T00:30:00Z", "twice: the earlier"},
      {"Europe/Berlin", daily("02:30"), "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z", "not twice"},
      {"Europe/Berlin", daily("02:30"), "2026-10-25T00:45:00Z", "2026-10-26T01:30:00Z", "inside the repeat"},
      {"Europe/Berlin", daily("23:30"), "2026-10-24T21:30:05Z", "2026-10-25T22:30:00Z", "long day"},
      {"Europe/Berlin", daily("00:10"), "2026-10-24T22:10:00Z", "2026-10-25T23:10:00Z", "after the long day"},
      {"Europe/Berlin", daily("08:00", {0}), "2026-03-28T22:30:05Z", "2026-03-29T06:00:00Z", "Sunday of the jump"},

      // New York: 2026-03-08 02:00 EST jumps to 03:00 EDT; 2026-11-01 02:00
      // EDT goes back to 01:00 EST.
      {"America/New_York", daily("23:30"), "2026-03-08T04:30:05Z", "2026-03-09T03:30:00Z", "short day kept"},
      {"America/New_York", daily("02:30"), "2026-03-07T17:00:00Z", "2026-03-08T07:00:00Z", "skipped hour: 03:00"},
      {"America/New_York", daily("02:59"), "2026-03-08T07:00:00Z", "2026-03-09T06:59:00Z", "after the jump"},
      {"America/New_York", daily("01:30"), "2026-10-31T16:00:00Z", "2026-11-01T05:30:00Z", "twice: the earlier"},
      {"America/New_York", daily("01:30"), "2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z", "not twice"},
      {"America/New_York", daily("23:30"), "2026-11-01T03:30:05Z", "2026-11-02T04:30:00Z", "long day"},
      {"America/New_York", daily("09:00", {1, 2, 3, 4, 5}), "2026-03-06T15:00:00Z", "2026-03-09T13:00:00Z",
       "weekend of the jump"},
  };
  for (const DailyCase& c : cases) {
    testing::TimeZone zone(c.zone);
    std::optional<std::int64_t> expected;
    if (c.expected) expected = utc_ms(*c.expected);
    EXPECT_EQ(next_after(c.schedule, utc_ms(c.after)), expected) << c.zone << ": " << c.why;
  }
}

TEST(NextAfter, InstantsOutsideTheCalendarHaveNoDailyRun) {
  testing::TimeZone zone("UTC");
  EXPECT_EQ(next_after(daily("08:00"), std::numeric_limits<std::int64_t>::max()), std::nullopt);
  EXPECT_EQ(next_after(daily("08:00"), std::numeric_limits<std::int64_t>::min()), std::nullopt);
}

TEST(NextRun, FollowsLastRunElseCreation) {
  types::Routine r;
  r.schedule = every(15);
  r.created_at = 1'000'000;
  EXPECT_EQ(next_run(r), 1'000'000 + 900'000);
  r.last_run = 5'000'000;
  EXPECT_EQ(next_run(r), 5'000'000 + 900'000);
  r.enabled = false;
  EXPECT_EQ(next_run(r), std::nullopt);
}

}  // namespace
}  // namespace halvane::routines
