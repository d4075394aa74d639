#pragma once
// Listing and saving routines, run by the engine under its store lock.
#include <optional>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "types/routine.hpp"
#include "util/clock.hpp"

namespace halvane::routines {

// Fills in every routine's next run; the store keeps none.
void fill_next_runs(std::vector<types::Routine>& list);

// Checks and stores `routine` and returns it as stored, with its next run.
// A routine that is new (no id, or an id nothing is stored under) gets a
// fresh "r…" id and its creation time; a stored one keeps its creation
// time, chat and run record, and a changed schedule or a switch back on
// moves its last run to now so that missed occurrences are not run.
// Errors, in order: "a routine needs a name and a prompt", "invalid
// schedule; use a time like 08:00", the store's, "unknown agent <id>".
types::Routine save(store::Store& store, types::Routine routine, const Clock& clock);

}  // namespace halvane::routines
