#pragma once
// A Provider that answers each chat with the next of a list of scripts:
// some events, then success, an error, or a wait until it is stopped. It
// records every request and counts the chats still running, so a test can
// check that nothing of a step is left behind.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "providers/provider.hpp"
#include "runtime/timer.hpp"
#include "types/chat.hpp"
#include "types/event.hpp"
#include "types/model.hpp"
#include "util/error.hpp"

namespace halvane::testing {

struct Script {
  std::vector<types::ChatEvent> events;
  std::optional<std::string> error;  // thrown once the events are sent
  bool hang = false;                 // after the events, wait until aborted
  std::optional<std::string> bug;    // thrown as std::logic_error, as no provider means to
};

inline Script says(std::string text) {
  return {{types::ChatEvent::Delta{std::move(text)}}, std::nullopt, false, std::nullopt};
}
inline Script fails(std::string error) { return {{}, std::move(error), false, std::nullopt}; }
inline Script calls(types::ToolCall call, std::string text = "") {
  Script s;
  if (!text.empty()) s.events.emplace_back(types::ChatEvent::Delta{std::move(text)});
  s.events.emplace_back(types::ChatEvent::ToolCall{std::move(call)});
  return s;
}

class ScriptedProvider final : public providers::Provider {
 public:
  struct Call {
    std::string model;
    types::ChatRequest request;
  };

  // `then` answers every chat after the scripts run out; without it such a
  // chat fails with "no script left".
  ScriptedProvider(std::string id, std::vector<Script> scripts, std::optional<Script> then = std::nullopt)
      : id_(std::move(id)), label_(id_), state_(std::make_shared<State>()) {
    state_->scripts.assign(scripts.begin(), scripts.end());
    state_->then = std::move(then);
  }

  const std::string& id() const override { return id_; }
  types::ProviderKind kind() const override { return types::ProviderKind::open_ai_compat; }
  const std::string& label() const override { return label_; }
  asio::awaitable<types::ProviderStatus> health_impl() const override {
    types::ProviderStatus status;
    status.online = true;
    co_return status;
  }
  asio::awaitable<std::vector<types::ModelInfo>> models_impl() const override {
    co_return std::vector<types::ModelInfo>{};
  }

  asio::awaitable<void> chat_impl(std::string model, types::ChatRequest request,
                                  providers::EventSender events) const override {
    auto state = state_;
    Live live(*state);
    Script script = state->start(Call{std::move(model), std::move(request)});
    for (auto& event : script.events)
      if (!co_await providers::deliver(events, std::move(event))) co_return;
    if (script.hang) co_await runtime::sleep(std::chrono::hours(24));
    if (script.bug) throw std::logic_error(*script.bug);
    if (script.error) throw Error(*script.error);
  }

  // Chats begun so far, and those not yet ended.
  std::vector<Call> calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  std::size_t live() const {
    std::lock_guard lock(state_->mutex);
    return state_->live;
  }
  // Waits (at most `limit`) until `n` chats have begun; false on time-out.
  bool wait_started(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->calls.size() >= n; });
  }
  // Waits (at most `limit`) until no chat runs; false on time-out.
  bool wait_idle(std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->live == 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Script> scripts;
    std::optional<Script> then;
    std::vector<Call> calls;
    std::size_t live = 0;

    Script start(Call call) {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
      changed.notify_all();
      if (!scripts.empty()) {
        Script s = std::move(scripts.front());
        scripts.pop_front();
        return s;
      }
      if (then) return *then;
      return {{}, "no script left", false, std::nullopt};
    }
  };
  // Counts a chat from its start until its frame is gone, however it ends.
  struct Live {
    State& state;
    explicit Live(State& s) : state(s) {
      std::lock_guard lock(state.mutex);
      ++state.live;
    }
    ~Live() {
      std::lock_guard lock(state.mutex);
      --state.live;
      state.changed.notify_all();
    }
  };

  std::string id_;
  std::string label_;
  std::shared_ptr<State> state_;
};

}  // namespace halvane::testing
