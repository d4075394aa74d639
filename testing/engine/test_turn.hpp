#pragma once
// What the tests of model steps and tool calls share: scripted providers put
// into an engine's registry, a tool runtime that records its calls, and a
// driver that runs a turn's steps while answering its approval questions.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "testing/engine/test_engine.hpp"
#include "testing/scripted_provider.hpp"
#include "tools/tool.hpp"

namespace halvane::engine::test {

using halvane::testing::ScriptedProvider;
using types::ChatEvent;

inline types::ModelRef ref(std::string provider, std::string model) { return {std::move(provider), std::move(model)}; }

inline types::ToolCall tool_call(std::string id, std::string name, nlohmann::json input = nlohmann::json::object()) {
  return {std::move(id), std::move(name), std::move(input)};
}

// Makes these providers the whole registry.
inline void use_providers(const Engine& engine, std::vector<providers::ProviderPtr> list) {
  run([engine, list = std::move(list)]() -> asio::awaitable<void> {
    auto registry = co_await engine.inner().registry.write();
    *registry = std::make_shared<const providers::Registry>(list);
  });
}

// Runs f on the engine's store under its lock.
template <class F>
std::invoke_result_t<F&, store::Store&> with_store(const Engine& engine, F f) {
  return run([engine, f]() mutable -> asio::awaitable<std::invoke_result_t<F&, store::Store&>> {
    auto store = co_await engine.inner().store.lock();
    co_return f(*store);
  });
}

// Offers the given tool names; each call answers "<name> ran", or the text
// set for its name.
class RecordingTools final : public tools::ToolRuntime {
 public:
  explicit RecordingTools(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<tools::ToolSpec> tools() override {
    std::vector<tools::ToolSpec> out;
    for (const auto& n : names_) out.push_back({n, "a tool", nlohmann::json::object()});
    return out;
  }
  asio::awaitable<tools::ToolResult> call(std::string name, nlohmann::json args) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(tool_call("", name, std::move(args)));
    auto it = outputs_.find(name);
    co_return tools::ToolResult::ok(it == outputs_.end() ? name + " ran" : it->second);
  }
  void answer(const std::string& name, std::string text) {
    std::lock_guard lock(mutex_);
    outputs_[name] = std::move(text);
  }
  std::vector<std::string> called() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.name);
    return out;
  }

 private:
  std::vector<std::string> names_;
  mutable std::mutex mutex_;
  std::vector<types::ToolCall> calls_;
  std::map<std::string, std::string> outputs_;
};

// A turn on the default agent in chat "c1", routed to `chosen` with
// `fallbacks`, offering every tool of `runtime` (when given).
inline Turn make_turn(types::ModelRef chosen, std::vector<types::ModelRef> fallbacks = {},
                      std::shared_ptr<RecordingTools> runtime = nullptr) {
  Turn turn;
  turn.chat_id = "c1";
  turn.agent_id = "default";
  turn.stream = "s1";
  turn.decision.chosen = std::move(chosen);
  turn.decision.fallbacks = std::move(fallbacks);
  turn.request = halvane::testing::hello();
  if (runtime) {
    turn.toolbox.add(runtime);
    turn.request.tools = turn.toolbox.specs();
  }
  return turn;
}

struct TurnRun {
  std::vector<ChatEvent> events;
  Turn turn;
  std::string error;  // empty when the steps succeeded

  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : events)
      if (const E* x = e.get<E>()) out.push_back(*x);
    return out;
  }
};

// Runs the turn's steps in a task of their own and reads its events; each
// "tool_approval" is answered with the next of `answers` (or left open when
// they have run out, for `on_event` to deal with). `on_event` sees every
// event with the running task; returning false stops reading (and drops
// the receiver).
using EventHook = std::function<bool(const ChatEvent&, runtime::Task<void>&)>;

inline TurnRun drive(const Engine& engine, Turn turn, std::vector<Approval> answers = {}, EventHook on_event = {}) {
  return run([engine, turn = std::move(turn), answers = std::move(answers),
              on_event = std::move(on_event)]() mutable -> asio::awaitable<TurnRun> {
    auto queue = runtime::channel<ChatEvent>(512);
    turn.events = std::move(queue.first);
    auto shared = std::make_shared<Turn>(std::move(turn));
    auto executor = co_await asio::this_coro::executor;
    auto task = runtime::spawn(executor, [engine, shared]() -> asio::awaitable<void> {
      // The queue ends for the reader once the steps let go of the sender.
      struct Release {
        Turn& turn;
        ~Release() { turn.events.reset(); }
      } release{*shared};
      co_await engine.run_steps(*shared);
    });
    TurnRun out;
    std::size_t answered = 0;
    while (auto event = co_await queue.second.recv()) {
      out.events.push_back(*event);
      if (const auto* ask = event->get<ChatEvent::ToolApproval>(); ask && answered < answers.size())
        engine.approve(shared->stream, ask->call_id, answers[answered++]);
      if (on_event && !on_event(*event, task)) {
        queue.second.reset();
        break;
      }
    }
    try {
      co_await task.join();
    } catch (const std::exception& e) {
      out.error = error_text(e);
    }
    out.turn = *shared;
    co_return out;
  });
}

inline std::vector<std::string> texts_of(const std::vector<types::RunStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.text() ? "text:" + s.text()->text : "tool:" + s.tool()->call.name);
  return out;
}

}  // namespace halvane::engine::test
