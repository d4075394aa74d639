#include "desktop/shell/wiring.hpp"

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
  return pending;
}

}  // namespace halvane::shell
