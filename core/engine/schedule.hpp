#pragma once
// When routines run, and how their schedules read in words.
#include <cstdint>
#include <optional>
#include <string>

#include "types/routine.hpp"

namespace halvane::routines {

// The first run of `schedule` strictly after `after` (ms since the epoch),
// or none: an interval of 0 minutes, a daily time that does not read as
// "H:MM", or days that name no weekday. Daily times are local: the search
// steps through local calendar dates, so the days the clocks change are
// neither skipped nor run twice.
std::optional<std::int64_t> next_after(const types::Schedule& schedule, std::int64_t after);

// None for a disabled routine; otherwise the next run after its last run,
// or after its creation when it never ran.
std::optional<std::int64_t> next_run(const types::Routine& routine);

// "Every hour", "Every 15 minutes", "Weekdays at 08:00", "Mon, Wed at 08:00".
std::string describe(const types::Schedule& schedule);

// One line of the routine list a model reads:
// "- Name (Every day at 08:00, paused): prompt".
std::string list_line(const types::Routine& routine);

}  // namespace halvane::routines
