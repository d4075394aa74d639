#pragma once
// Calendar dates and wall-clock times in the system's time zone, and the
// English date texts the engine writes for models. The names are fixed
// English whatever locale the process runs in.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace halvane::engine {

// One local wall-clock reading.
struct LocalTime {
  std::chrono::year_month_day date;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::chrono::weekday weekday;
};

// Picks up a change of the TZ variable (unset means the system's zone).
// Call once before a batch of conversions.
void reload_time_zone();

// The local reading of `ms` (milliseconds since the epoch); none when the
// instant lies outside the calendar the C library can represent.
std::optional<LocalTime> to_local(std::int64_t ms);

// The instant, in ms since the epoch, at which the local clock reads
// `hour`:`minute` on `date`. A reading that occurs twice (the clocks went
// back) gives the earlier instant; one that never occurs (the clocks jumped
// over it) gives the first instant after the jump. None when the date lies
// outside the representable calendar.
std::optional<std::int64_t> from_local(std::chrono::year_month_day date, int hour, int minute);

// "%A %-d %B %Y, %H:%M": "Monday 14 December 2026, 09:05".
std::string format_long(const LocalTime& t);
// "%-d %b %H:%M": "3 Mar 14:05".
std::string format_short(const LocalTime& t);

}  // namespace halvane::engine
