/*
 * Converts UTC milliseconds to local readings and compares them, and the English texts made from
 * them, with fixed expectations. Each test builds its testing::TimeZone before converting, since
 * localtime_r works from the zone of the whole process. The table sends a UTC string through
 * utc_ms and to_local to both formatters; the other tests take an instant just before the epoch
 * and inputs that have no reading.
 */
#include "engine/local_time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "testing/time_zone.hpp"

namespace halvane::engine {
namespace {

using testing::utc_ms;

struct FormatCase {
  const char* zone;
  const char* utc;
  const char* long_text;
  const char* short_text;
};

TEST(LocalTime, EnglishTextsInEachZone) {
  // The rows include a date pulled back over a month's end (five hours behind UTC) and one pushed
  // forward to midnight by summer time.
  const std::vector<FormatCase> cases = {
      {"UTC", "2026-12-14T09:05:00Z", "Monday 14 December 2026, 09:05", "14 Dec 09:05"},
      {"Europe/Berlin", "2026-12-14T09:05:00Z", "Monday 14 December 2026, 10:05", "14 Dec 10:05"},
      {"America/New_York", "2026-12-14T09:05:00Z", "Monday 14 December 2026, 04:05", "14 Dec 04:05"},
      {"America/New_York", "2026-03-01T03:07:00Z", "Saturday 28 February 2026, 22:07", "28 Feb 22:07"},
      {"Europe/Berlin", "2026-03-03T13:05:59Z", "Tuesday 3 March 2026, 14:05", "3 Mar 14:05"},
      {"Europe/Berlin", "2026-07-01T22:00:00Z", "Thursday 2 July 2026, 00:00", "2 Jul 00:00"},
      {"UTC", "2027-01-01T23:59:00Z", "Friday 1 January 2027, 23:59", "1 Jan 23:59"},
      {"UTC", "2026-09-06T12:00:00Z", "Sunday 6 September 2026, 12:00", "6 Sep 12:00"},
      {"UTC", "1969-12-31T23:59:59Z", "Wednesday 31 December 1969, 23:59", "31 Dec 23:59"},
  };
  for (const FormatCase& c : cases) {
    testing::TimeZone zone(c.zone);
    std::optional<LocalTime> t = to_local(utc_ms(c.utc));
    ASSERT_TRUE(t) << c.utc;
    EXPECT_EQ(format_long(*t), c.long_text) << c.zone << " " << c.utc;
    EXPECT_EQ(format_short(*t), c.short_text) << c.zone << " " << c.utc;
  }
}

TEST(LocalTime, MillisecondsBeforeTheEpochBelongToTheSecondBefore) {
  testing::TimeZone zone("UTC");
  // -1 / 1000 truncates to 0 with remainder -1, so to_local steps down to second -1, which reads
  // 23:59:59.
  std::optional<LocalTime> t = to_local(-1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->second, 59);
  EXPECT_EQ(t->date, std::chrono::year(1969) / 12 / 31);
}

TEST(LocalTime, InstantsBeyondTheCalendarHaveNoReading) {
  testing::TimeZone zone("UTC");
  EXPECT_FALSE(to_local(std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(to_local(std::numeric_limits<std::int64_t>::min()));
  // 30 February fails date.ok() before any offset is looked up.
  EXPECT_FALSE(from_local(std::chrono::year(2026) / 2 / 30, 8, 0));
}

}  // namespace
}  // namespace halvane::engine
