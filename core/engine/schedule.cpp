#include "engine/schedule.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <string_view>
#include <vector>

#include "engine/local_time.hpp"
#include "util/text.hpp"

namespace halvane::routines {
namespace {

using namespace std::chrono;

struct TimeOfDay {
  int hour;
  int minute;
};

// One or two ASCII digits.
std::optional<int> read_number(std::string_view& s) {
  std::size_t n = 0;
  int value = 0;
  while (n < s.size() && n < 3 && s[n] >= '0' && s[n] <= '9') value = value * 10 + (s[n++] - '0');
  if (n == 0 || n > 2) return std::nullopt;
  s.remove_prefix(n);
  return value;
}

// "H:MM" or "HH:MM" in the 24-hour clock, white space around it allowed.
std::optional<TimeOfDay> parse_time(std::string_view text) {
  std::string_view s = text::trim(text);
  std::optional<int> hour = read_number(s);
  if (!hour || s.empty() || s.front() != ':') return std::nullopt;
  s.remove_prefix(1);
  std::optional<int> minute = read_number(s);
  if (!minute || !s.empty() || *hour > 23 || *minute > 59) return std::nullopt;
  return TimeOfDay{*hour, *minute};
}

std::optional<std::int64_t> next_daily(const types::Schedule::Daily& daily, std::int64_t after) {
  engine::reload_time_zone();
  std::optional<engine::LocalTime> start = engine::to_local(after);
  if (!start) return std::nullopt;
  std::optional<TimeOfDay> at = parse_time(daily.time);
  if (!at) return std::nullopt;
  // Calendar days, not 24-hour steps: a 23- or 25-hour day must not move
  // the search past a date or land on the same one twice.
  const sys_days first{start->date};
  for (int i = 0; i <= 7; ++i) {
    const sys_days day = first + days(i);
    const unsigned number = weekday(day).c_encoding();
    if (!daily.days.empty() && std::find(daily.days.begin(), daily.days.end(), number) == daily.days.end()) continue;
    std::optional<std::int64_t> candidate = engine::from_local(year_month_day(day), at->hour, at->minute);
    if (candidate && *candidate > after) return candidate;
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 7> kDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::string day_text(std::vector<std::uint8_t> days) {
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  using Days = std::vector<std::uint8_t>;
  if (days.empty() || days == Days{0, 1, 2, 3, 4, 5, 6}) return "Every day";
  if (days == Days{1, 2, 3, 4, 5}) return "Weekdays";
  if (days == Days{0, 6}) return "Weekends";
  std::string out;
  for (std::uint8_t d : days) {
    if (d > 6) continue;
    if (!out.empty()) out += ", ";
    out += kDayNames[d];
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> next_after(const types::Schedule& schedule, std::int64_t after) {
  if (const auto* interval = schedule.interval()) {
    if (interval->minutes == 0) return std::nullopt;
    const std::int64_t step = std::int64_t(interval->minutes) * 60000;
    if (after > std::numeric_limits<std::int64_t>::max() - step) return std::nullopt;
    return after + step;
  }
  return next_daily(*schedule.daily(), after);
}

std::optional<std::int64_t> next_run(const types::Routine& routine) {
  if (!routine.enabled) return std::nullopt;
  return next_after(routine.schedule, routine.last_run.value_or(routine.created_at));
}

std::string describe(const types::Schedule& schedule) {
  if (const auto* interval = schedule.interval()) {
    const std::uint32_t m = interval->minutes;
    if (m == 60) return "Every hour";
    if (m % 60 == 0 && m >= 120) return "Every " + std::to_string(m / 60) + " hours";
    if (m == 1) return "Every minute";
    return "Every " + std::to_string(m) + " minutes";
  }
  const auto& daily = *schedule.daily();
  return day_text(daily.days) + " at " + daily.time;
}

std::string list_line(const types::Routine& routine) {
  std::string out = "- " + routine.name + " (" + describe(routine.schedule);
  if (!routine.enabled) out += ", paused";
  out += "): " + routine.prompt;
  return out;
}

}  // namespace halvane::routines
