#include "desktop/shell/wiring.hpp"

#include <utility>

#include "engine/approvals.hpp"
#include "engine/engine.hpp"
#include "tools/mcp/server.hpp"
#include "util/error.hpp"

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

// A fresh start, so the user sees what the plugin offers now.
asio::awaitable<std::vector<types::ToolSpec>> test_plugin(engine::Engine e, std::string id) {
  tools::McpServerPtr server = co_await e.plugin_server(std::move(id), true);
  if (!server) throw Error("plugin not found or switched off");
  co_return server->tools();
}

}  // namespace

engine::ops::Pending engine_operations() {
  engine::ops::Pending pending;
  // Coroutines of their own, so the engine handle lives as long as the turn.
  pending.post = [](engine::Engine e, engine::ops::PostRequest r,
                    engine::ops::EventSender events) -> asio::awaitable<void> {
    co_await e.post(std::move(r.chat_id), std::move(r.content), std::move(r.images), std::move(r.pinned),
                    std::move(events), r.attended);
  };
  pending.reply = [](engine::Engine e, std::string chat_id, types::ModelRef pinned, bool attended,
                     engine::ops::EventSender events) -> asio::awaitable<void> {
    co_await e.reply(std::move(chat_id), std::move(pinned), std::move(events), attended);
  };
  pending.rerun = [](engine::Engine e, std::string chat_id, types::ModelRef model,
                     engine::ops::EventSender events) -> asio::awaitable<void> {
    co_await e.rerun(std::move(chat_id), std::move(model), std::move(events));
  };
  pending.approve = [](engine::Engine e, std::string call_id, engine::ops::Approval decision) -> asio::awaitable<void> {
    e.approve_call(call_id, engine_answer(decision));
    co_return;
  };
  // The run's turn is the engine's own (EngineOptions::routine_turn).
  pending.execute_routine = [](engine::Engine e, types::Routine routine) {
    return e.execute_routine(std::move(routine));
  };
  pending.test_plugin = test_plugin;
  return pending;
}

}  // namespace halvane::shell
