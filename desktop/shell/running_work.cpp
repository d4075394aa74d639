#include "desktop/shell/running_work.hpp"

#include <mutex>

namespace halvane::shell {

std::optional<std::string> running_work(AppState& state) {
  {
    std::lock_guard lock(state.streams_mutex);
    if (!state.streams.empty()) return "a chat is replying";
  }
  if (state.engine) {
    bool routines = state.engine.routine_running();
    if (routines) return "a routine is running";
  }
  return std::nullopt;
}

}  // namespace halvane::shell
