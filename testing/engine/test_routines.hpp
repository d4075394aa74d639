#pragma once
// What the tests of routine runs and the scheduler share: an engine on its
// own runtime whose time moves only by hand, and a scripted turn that
// writes into the real store the way a chat turn does, fails, waits to be
// let go, or never ends.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "engine/operations.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "testing/engine/test_engine.hpp"
#include "testing/time_zone.hpp"
#include "testing/until.hpp"
#include "types/chat.hpp"
#include "types/event.hpp"
#include "util/error.hpp"

namespace halvane::engine::test {

class ScriptedTurn {
 public:
  // reply: stores the prompt and a reply "Done: <prompt>", streaming more
  // events than a run's queue holds; fail: stores the prompt, then fails
  // with "the model failed"; hold: as reply once release() is called;
  // stall: stores the prompt and never ends.
  enum class Act { reply, fail, hold, stall };
  std::atomic<Act> act{Act::reply};

  struct Call {
    std::string chat_id;
    std::string prompt;
  };

  RoutineTurn turn() {
    return [this](Engine engine, std::string chat_id, std::string prompt, providers::EventSender events) {
      return play(this, std::move(engine), std::move(chat_id), std::move(prompt), std::move(events));
    };
  }

  // Blocks until `n` turns have stored their prompt.
  void wait_begun(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_.size() >= n; });
  }
  // Lets every held turn go on.
  void release() {
    std::lock_guard lock(mutex_);
    for (auto& held : held_) held.send(true);
    held_.clear();
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static asio::awaitable<void> play(ScriptedTurn* self, Engine engine, std::string chat_id, std::string prompt,
                                    providers::EventSender events) {
    const Act act = self->act.load();
    {
      auto store = co_await engine.inner().store.lock();
      store->add_message(chat_id, {types::Role::user, prompt, {}, {}, std::nullopt}, std::nullopt, std::nullopt);
    }
    auto wake = runtime::oneshot<bool>();
    runtime::OneshotReceiver<bool> woken = std::move(wake.second);
    {
      std::lock_guard lock(self->mutex_);
      if (act == Act::hold) self->held_.push_back(std::move(wake.first));
      self->calls_.push_back({chat_id, prompt});
    }
    self->changed_.notify_all();
    // A stalled turn keeps its own wake, which never fires.
    if (act == Act::hold || act == Act::stall) co_await woken.recv();
    if (act == Act::fail) throw Error("the model failed");
    for (int i = 0; i < 600; ++i) {
      types::ChatEvent delta(types::ChatEvent::Delta{"x"});
      co_await events.send(std::move(delta));
    }
    auto store = co_await engine.inner().store.lock();
    store->add_message(chat_id, {types::Role::assistant, "Done: " + prompt, {}, {}, std::nullopt}, std::nullopt,
                       std::nullopt);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::vector<runtime::OneshotSender<bool>> held_;
};

class RoutineFixture : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds limit = std::chrono::minutes(5);

  RoutineFixture() : RoutineFixture("[]", true) {}
  // With `scripted` false, runs take the engine's own chat turn on the
  // connections of `providers_json`.
  RoutineFixture(const std::string& providers_json, bool scripted) {
    files.put_text("providers", providers_json);
    EngineOptions o = files.options();
    if (scripted) o.routine_turn = script.turn();
    o.routine_time_limit = limit;
    auto data = files.dir.path();
    auto secrets = files.secrets;
    engine = rt.block_on([data, secrets, o]() { return Engine::open(data, std::nullopt, secrets, o); });
  }
  ~RoutineFixture() override {
    Engine e = engine;
    rt.block_on([e]() { return e.stop_scheduler(); });
  }

  template <class F>
  auto on(F f) {
    return rt.block_on(std::move(f));
  }
  // Runs f on the store under the engine's lock.
  template <class F>
  auto with_store(F f) {
    Engine e = engine;
    return rt.block_on([e, f]() mutable -> asio::awaitable<std::invoke_result_t<F&, store::Store&>> {
      auto store = co_await e.inner().store.lock();
      co_return f(*store);
    });
  }

  // Saves a new routine for the default agent, then moves the clock on.
  types::Routine save(std::string name, std::string prompt, types::Schedule schedule, bool enabled = true) {
    types::Routine r;
    r.agent_id = "default";
    r.name = std::move(name);
    r.prompt = std::move(prompt);
    r.schedule = std::move(schedule);
    r.enabled = enabled;
    Engine e = engine;
    types::Routine saved = on([e, r]() { return ops::save_routine(e, r); });
    // Ids come from the clock: the next routine gets an id of its own.
    files.clock->advance(std::chrono::milliseconds(1));
    return saved;
  }
  std::optional<types::Routine> stored(const std::string& id) {
    return with_store([id](store::Store& s) { return s.routine(id); });
  }
  std::vector<store::StoredMessage> messages(const std::string& chat_id) {
    return with_store([chat_id](store::Store& s) { return s.messages(chat_id); });
  }
  std::string run(const std::string& id) {
    Engine e = engine;
    return on([e, id]() { return e.run_routine(id); });
  }
  void wait_for_runs() {
    Engine e = engine;
    on([e]() { return e.routine_runs_finished(); });
  }
  std::size_t running() {
    return engine.inner().running_routines.with([](std::set<std::string>& ids) { return ids.size(); });
  }

  testing::TimeZone zone{"UTC"};
  // Declared first, so every task has ended before its runtime goes.
  runtime::Runtime rt;
  runtime::ManualTime& time = runtime::ManualTime::install(rt.context());
  EngineFixture files;
  ScriptedTurn script;
  Engine engine;
};

inline std::vector<std::string> contents(const std::vector<store::StoredMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.content);
  return out;
}

}  // namespace halvane::engine::test
