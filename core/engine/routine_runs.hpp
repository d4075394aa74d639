#pragma once
// What routine runs share with the engine: the turn a run posts its prompt
// with, the run's time limit, and the background tasks (the scheduler and
// the runs it or the user started) that stopping the scheduler ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "providers/provider.hpp"
#include "runtime/task.hpp"

namespace halvane::engine {

class Engine;

// One unattended chat turn: posts `prompt` into the chat as the user's
// message and answers it, sending the turn's events to `events`. Throws
// what ended the turn with an error.
using RoutineTurn =
    std::function<asio::awaitable<void>(Engine engine, std::string chat_id, std::string prompt,
                                        providers::EventSender events)>;

// How long one run may take, from its start to the end of its turn.
inline constexpr std::chrono::milliseconds default_routine_time_limit = std::chrono::minutes(30);
// The scheduler looks at the routines at least this often.
inline constexpr std::chrono::milliseconds scheduler_period = std::chrono::seconds(30);

struct RoutineTasks {
  std::optional<runtime::AbortHandle> scheduler;
  // Runs in the background; finished ones are dropped as new ones come.
  std::vector<runtime::AbortHandle> runs;
  // Passes the scheduler has finished.
  std::uint64_t passes = 0;
};

// "stopped after 30 minutes without finishing": a run's status when its
// time limit ended it.
std::string stopped_status(std::chrono::milliseconds limit);

}  // namespace halvane::engine
