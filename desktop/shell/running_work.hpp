#pragma once
// What a restart would cut off right now: the updater asks before it
// installs or restarts, since chat streams and routine runs end with the
// process.
#include <optional>
#include <string>

#include "desktop/shell/app_state.hpp"

namespace halvane::shell {

// "a chat is replying" while any chat stream runs, "a routine is running"
// while a routine run is in progress, otherwise none. Any thread; takes each
// lock for a moment only.
std::optional<std::string> running_work(AppState& state);

}  // namespace halvane::shell
