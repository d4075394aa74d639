#pragma once
// A Provider whose every chat waits until the test answers it, by the order
// in which the chats began: the test can answer the second chat before the
// first, make one fail, or let an answer come at once. It lists the models
// it was given, so the router can pick them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "providers/provider.hpp"
#include "runtime/oneshot.hpp"
#include "types/chat.hpp"
#include "types/event.hpp"
#include "types/model.hpp"
#include "util/error.hpp"

namespace halvane::testing {

// What one chat streams, then the error it ends with, if any.
struct HeldAnswer {
  std::vector<types::ChatEvent> events;
  std::optional<std::string> error;
};

inline HeldAnswer answer_text(std::string text) { return {{types::ChatEvent::Delta{std::move(text)}}, std::nullopt}; }
inline HeldAnswer answer_error(std::string error) { return {{}, std::move(error)}; }

class HeldProvider final : public providers::Provider {
 public:
  struct Call {
    std::string model;
    types::ChatRequest request;
  };
  // Answers a chat at once instead of holding it; return nothing to hold.
  using Auto = std::function<std::optional<HeldAnswer>(const Call&)>;

  HeldProvider(std::string id, std::vector<std::string> models, Auto automatic = {})
      : id_(std::move(id)), models_(std::move(models)), state_(std::make_shared<State>()) {
    state_->automatic = std::move(automatic);
  }

  const std::string& id() const override { return id_; }
  types::ProviderKind kind() const override { return types::ProviderKind::open_ai_compat; }
  const std::string& label() const override { return id_; }
  asio::awaitable<types::ProviderStatus> health_impl() const override {
    types::ProviderStatus status;
    status.online = true;
    co_return status;
  }
  asio::awaitable<std::vector<types::ModelInfo>> models_impl() const override {
    std::vector<types::ModelInfo> list;
    for (const auto& name : models_) {
      types::ModelInfo info;
      info.model_ref = types::ModelRef{id_, name};
      info.display_name = name;
      info.caps.tools = true;
      info.locality = types::Locality::remote;
      list.push_back(std::move(info));
    }
    co_return list;
  }

  asio::awaitable<void> chat_impl(std::string model, types::ChatRequest request,
                                  providers::EventSender events) const override {
    auto state = state_;
    Live live(*state);
    auto [tx, rx] = runtime::oneshot<HeldAnswer>();
    std::optional<HeldAnswer> now;
    {
      std::lock_guard lock(state->mutex);
      Call call{std::move(model), std::move(request)};
      if (state->automatic) now = state->automatic(call);
      state->calls.push_back(std::move(call));
      state->pending.push_back(std::move(tx));
      state->changed.notify_all();
    }
    std::optional<HeldAnswer> answer = std::move(now);
    if (!answer) answer = co_await rx.recv();
    if (!answer) throw Error("the test never answered");
    for (auto& event : answer->events)
      if (!co_await providers::deliver(events, std::move(event))) co_return;
    if (answer->error) throw Error(*answer->error);
  }

  // Answers the chat that began n-th (from 0); false when it has not begun.
  bool answer(std::size_t n, HeldAnswer a) {
    std::lock_guard lock(state_->mutex);
    if (n >= state_->pending.size()) return false;
    return state_->pending[n].send(std::move(a));
  }
  // Waits until `n` chats have begun; false after `limit`, which only a
  // broken build reaches.
  bool wait_started(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->calls.size() >= n; });
  }
  // Waits until no chat runs any more (each one aborted or ended).
  bool wait_idle(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->live == 0; });
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Auto automatic;
    std::vector<Call> calls;
    std::vector<runtime::OneshotSender<HeldAnswer>> pending;
    std::size_t live = 0;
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
  std::vector<std::string> models_;
  std::shared_ptr<State> state_;
};

}  // namespace halvane::testing
