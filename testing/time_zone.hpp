#pragma once
// Sets the process's time zone (TZ) for the life of the object and puts the
// earlier one back afterwards. Tests that read local time name their zone
// with it instead of depending on the machine's.
//
//   halvane::testing::TimeZone zone("Europe/Berlin");
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace halvane::testing {

class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Milliseconds since the epoch of a UTC time written "2026-03-29T01:00:00Z"
// (seconds optional).
inline std::int64_t utc_ms(const char* text) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(text, "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) < 5) std::abort();
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::int64_t(::timegm(&tm)) * 1000;
}

}  // namespace halvane::testing
