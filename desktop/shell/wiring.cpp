#include "desktop/shell/wiring.hpp"

#include <utility>

#include "engine/approvals.hpp"
#include "engine/engine.hpp"

namespace halvane::shell {

namespace {

engine::Approval engine_answer(engine::ops::Approval decision) {
  switch (decision) {
    case engine::ops::Approval::allow: return engine::Approval::allow;
    case engine::ops::Approval::always: return engine::Approval::always;
    case engine::ops::Approval::deny: break;
  }
  return engine::Approval::deny;
}

}  // namespace

engine::ops::Pending engine_operations() {
  engine::ops::Pending pending;
  pending.approve = [](engine::Engine e, std::string call_id, engine::ops::Approval decision) -> asio::awaitable<void> {
    e.approve_call(call_id, engine_answer(decision));
    co_return;
  };
  // The run's turn is the engine's own (EngineOptions::routine_turn).
  pending.execute_routine = [](engine::Engine e, types::Routine routine) {
    return e.execute_routine(std::move(routine));
  };
  return pending;
}

}  // namespace halvane::shell
