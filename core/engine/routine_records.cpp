#include "engine/routine_records.hpp"

#include <cstdio>

#include "engine/schedule.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halvane::routines {
namespace {

std::string new_id(const Clock& clock) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(clock.now_ns()));
  return std::string("r") + hex;
}

}  // namespace

void fill_next_runs(std::vector<types::Routine>& list) {
  for (types::Routine& routine : list) routine.next_run = next_run(routine);
}

types::Routine save(store::Store& store, types::Routine routine, const Clock& clock) {
  if (text::blank(routine.name) || text::blank(routine.prompt)) throw Error("a routine needs a name and a prompt");
  const std::int64_t now = clock.now_ms();
  if (!next_after(routine.schedule, now)) throw Error("invalid schedule; use a time like 08:00");
  if (!store.agent(routine.agent_id)) throw Error("unknown agent " + routine.agent_id);

  std::optional<types::Routine> stored;
  if (!routine.id.empty()) stored = store.routine(routine.id);
  if (stored) {
    routine.created_at = stored->created_at;
    routine.chat_id = stored->chat_id;
    routine.last_run = stored->last_run;
    routine.last_status = stored->last_status;
    if (routine.schedule != stored->schedule || (!stored->enabled && routine.enabled)) routine.last_run = now;
  } else {
    routine.id = new_id(clock);
    routine.created_at = now;
  }
  routine.next_run.reset();
  store.put_routine(routine);
  routine.next_run = next_run(routine);
  return routine;
}

}  // namespace halvane::routines
