#include "engine/local_time.hpp"

#include <array>
#include <ctime>
#include <limits>
#include <string_view>
#include <vector>

namespace halvane::engine {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kWeekdays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"January", "February", "March",     "April",   "May",      "June",
                                                   "July",    "August",   "September", "October", "November", "December"};

// The zone's offset from UTC in seconds at instant `t` (seconds since the
// epoch), or none outside the C library's calendar.
std::optional<long> offset_at(std::int64_t t) {
  if (t < std::numeric_limits<std::time_t>::min() || t > std::numeric_limits<std::time_t>::max()) return std::nullopt;
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return std::nullopt;
  return tm.tm_gmtoff;
}

std::string two_digits(int n) {
  std::string s = std::to_string(n);
  return n < 10 ? "0" + s : s;
}

std::optional<std::int64_t> to_ms(std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  if (seconds > kMax || seconds < -kMax) return std::nullopt;
  return seconds * 1000;
}

}  // namespace

void reload_time_zone() { tzset(); }

std::optional<LocalTime> to_local(std::int64_t ms) {
  std::int64_t seconds = ms / 1000;
  if (ms % 1000 < 0) --seconds;
  if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max())
    return std::nullopt;
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return std::nullopt;
  // std::chrono's calendar stops at year 32767 either way.
  const long long y = static_cast<long long>(tm.tm_year) + 1900;
  if (y < int(year::min()) || y > int(year::max())) return std::nullopt;
  LocalTime t;
  t.date = year(static_cast<int>(y)) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
           day(static_cast<unsigned>(tm.tm_mday));
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.weekday = weekday(static_cast<unsigned>(tm.tm_wday));
  return t;
}

std::optional<std::int64_t> from_local(year_month_day date, int hour, int minute) {
  if (!date.ok()) return std::nullopt;
  // The wall-clock reading as if the zone were UTC; the instant is that
  // minus the offset in force at it.
  const std::int64_t wall = std::int64_t(sys_days(date).time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60;
  // Any change of offset near the reading shows between a day before and a
  // day after it.
  std::vector<long> offsets;
  for (std::int64_t probe : {wall - 86400, wall, wall + 86400}) {
    std::optional<long> o = offset_at(probe);
    if (!o) return std::nullopt;
    offsets.push_back(*o);
  }
  std::optional<std::int64_t> best;
  long lowest = offsets[0], highest = offsets[0];
  for (long o : offsets) {
    lowest = std::min(lowest, o);
    highest = std::max(highest, o);
    const std::int64_t t = wall - o;
    if (offset_at(t) == o && (!best || t < *best)) best = t;
  }
  if (best) return to_ms(*best);

  // The clocks jumped over the reading: find the instant of the jump, the
  // first whose reading is past it. Before it the reading is earlier.
  std::int64_t lo = wall - highest, hi = wall - lowest;
  auto reading = [](std::int64_t t) -> std::optional<std::int64_t> {
    std::optional<long> o = offset_at(t);
    if (!o) return std::nullopt;
    return t + *o;
  };
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    std::optional<std::int64_t> r = reading(mid);
    if (!r) return std::nullopt;
    (*r >= wall ? hi : lo) = mid;
  }
  if (reading(hi) < wall) return std::nullopt;
  return to_ms(hi);
}

std::string format_long(const LocalTime& t) {
  std::string out(kWeekdays[t.weekday.c_encoding()]);
  out += ' ';
  out += std::to_string(unsigned(t.date.day()));
  out += ' ';
  out += kMonths[unsigned(t.date.month()) - 1];
  out += ' ';
  out += std::to_string(int(t.date.year()));
  out += ", " + two_digits(t.hour) + ":" + two_digits(t.minute);
  return out;
}

std::string format_short(const LocalTime& t) {
  std::string out = std::to_string(unsigned(t.date.day()));
  out += ' ';
  out += kMonths[unsigned(t.date.month()) - 1].substr(0, 3);
  out += ' ' + two_digits(t.hour) + ":" + two_digits(t.minute);
  return out;
}

}  // namespace halvane::engine
