// One routine run: its chat, its unattended turn under a time limit, and the
// record of how it went, written onto the routine as it is stored by then.
#include "engine/routine_runs.hpp"

#include <exception>
#include <set>
#include <utility>

#include <asio/this_coro.hpp>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "engine/workspace.hpp"
#include "runtime/channel.hpp"
#include "runtime/timeout.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace halvane::engine {

namespace {

using types::Routine;

std::string duration_words(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  auto words = [](long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (ms > 0 && ms % 60000 == 0) return words(ms / 60000, "minute");
  if (ms > 0 && ms % 1000 == 0) return words(ms / 1000, "second");
  return words(ms, "millisecond");
}

// The engine's own chat turn, unattended: nobody is there to approve.
asio::awaitable<void> own_turn(Engine engine, std::string chat_id, std::string prompt, providers::EventSender events) {
  std::vector<std::string> no_images;
  co_await engine.post(std::move(chat_id), std::move(prompt), std::move(no_images), std::nullopt, std::move(events),
                       false);
}

// Takes the id off the running set however the run ends, abort included.
struct RunningMark {
  Inner& inner;
  std::string id;
  ~RunningMark() {
    inner.running_routines.with([this](std::set<std::string>& running) { running.erase(id); });
  }
};

struct RoutineInChat {
  Routine routine;  // as stored
  std::string chat_id;
};

// Under the caller's hold of the store lock. Only the chat id is written,
// onto the stored record, so nothing else of it is overwritten and a
// routine that is gone is not written back.
RoutineInChat chat_of(store::Store& store, const std::string& id, const Clock& clock) {
  std::optional<Routine> stored = store.routine(id);
  if (!stored) throw Error("unknown routine");
  bool exists = false;
  if (stored->chat_id) {
    try {
      exists = store.chat_exists(*stored->chat_id);
    } catch (const std::exception&) {
      // Counts as a missing chat: the run gets a new one.
    }
  }
  if (exists) return {*stored, *stored->chat_id};
  // Chats made within one reading of the clock (several routines due in
  // one pass) must still get ids of their own.
  u128 stamp = now_nanos(clock);
  std::string chat = "c" + hex(stamp);
  while (store.chat_exists(chat)) chat = "c" + hex(++stamp);
  store.create_chat(chat, stored->name, stored->agent_id);
  try {
    store.update_routine(id, [&chat](Routine& r) {
      r.chat_id = chat;
      return true;
    });
  } catch (...) {
    try {
      store.delete_chat(chat);
    } catch (const std::exception&) {
    }
    throw;
  }
  stored->chat_id = chat;
  return {std::move(*stored), std::move(chat)};
}

asio::awaitable<RoutineInChat> routine_in_chat(Engine engine, std::string id) {
  auto store = co_await engine.inner().store.lock();
  co_return chat_of(*store, id, engine.clock());
}

asio::awaitable<std::string> chat_id_of(Engine engine, std::string id) {
  RoutineInChat run = co_await routine_in_chat(std::move(engine), std::move(id));
  co_return run.chat_id;
}

asio::awaitable<void> discard(runtime::Receiver<types::ChatEvent> events) {
  // g++ 12: `while (co_await events.recv())` crashed here; the value the
  // condition only tests has to live in a variable.
  for (;;) {
    std::optional<types::ChatEvent> event = co_await events.recv();
    if (!event) co_return;
  }
}

// The turn on the routine's chat (the turn itself waits until no other turn
// runs there); its events go nowhere.
asio::awaitable<void> unattended_turn(Engine engine, std::string chat_id, std::string prompt) {
  Inner& inner = engine.inner();
  auto queue = runtime::channel<types::ChatEvent>(512);
  providers::EventSender events = std::move(queue.first);
  auto executor = co_await asio::this_coro::executor;
  runtime::Task<void> drain = runtime::spawn(executor, discard(std::move(queue.second)));
  runtime::AbortOnDrop stop_drain(drain.abort_handle());
  RoutineTurn turn = inner.routine_turn ? inner.routine_turn : RoutineTurn(own_turn);
  try {
    co_await turn(engine, std::move(chat_id), std::move(prompt), std::move(events));
  } catch (const runtime::TimeoutError& e) {
    // A time-out inside the turn is its own failure, not the run's limit.
    throw Error(error_text(e));
  }
  co_await drain.join();
}

asio::awaitable<void> note_in_chat(Engine engine, std::string chat_id, std::string text) {
  try {
    auto store = co_await engine.inner().store.lock();
    store->add_message(chat_id, {types::Role::assistant, std::move(text), {}, {}, std::nullopt}, std::nullopt,
                       std::nullopt);
  } catch (const std::exception& e) {
    log::warning("noting a stopped routine run failed: " + error_text(e));
  }
}

asio::awaitable<void> record_run(Engine engine, std::string id, std::int64_t started, std::string status) {
  try {
    auto store = co_await engine.inner().store.lock();
    store->update_routine(id, [&](Routine& r) {
      r.last_run = started;
      r.last_status = status;
      return true;
    });
  } catch (const std::exception& e) {
    log::warning("recording the run of routine " + id + " failed: " + error_text(e));
  }
}

asio::awaitable<void> execute(Engine engine, Routine routine) {
  Inner& inner = engine.inner();
  const bool fresh = inner.running_routines.with(
      [&](std::set<std::string>& running) { return running.insert(routine.id).second; });
  if (!fresh) co_return;
  RunningMark running{inner, routine.id};
  const std::int64_t started = engine.clock().now_ms();
  const std::chrono::milliseconds limit = inner.routine_time_limit;

  std::string status = "ok";
  std::optional<std::string> chat_id;
  bool timed_out = false;
  try {
    RoutineInChat run = co_await routine_in_chat(engine, routine.id);
    chat_id = run.chat_id;
    co_await runtime::with_timeout(limit, unattended_turn(engine, run.chat_id, std::move(run.routine.prompt)));
  } catch (const runtime::TimeoutError&) {
    timed_out = true;
  } catch (const std::exception& e) {
    status = error_text(e);
  }
  if (timed_out) {
    status = stopped_status(limit);
    co_await note_in_chat(engine, *chat_id, "This routine run was " + status + ".");
  }
  co_await record_run(engine, routine.id, started, std::move(status));
}

asio::awaitable<std::string> start_run(Engine engine, std::string id,
                                       std::function<asio::awaitable<void>(Engine, Routine)> run) {
  std::optional<Routine> routine;
  {
    auto store = co_await engine.inner().store.lock();
    routine = store->routine(id);
  }
  if (!routine) throw Error("unknown routine");
  std::string chat = co_await engine.routine_chat(*routine);
  routine->chat_id = chat;
  if (!run) run = [](Engine e, Routine r) { return e.execute_routine(std::move(r)); };
  auto executor = co_await asio::this_coro::executor;
  engine.spawn_routine_task(executor, "routine " + id,
                            [run, engine, r = std::move(*routine)] { return run(engine, r); });
  co_return chat;
}

asio::awaitable<void> wait_for_runs(Engine engine) {
  for (;;) {
    std::vector<runtime::AbortHandle> runs = engine.inner().routine_tasks.with([](RoutineTasks& tasks) {
      std::erase_if(tasks.runs, [](const runtime::AbortHandle& h) { return h.is_finished(); });
      return tasks.runs;
    });
    if (runs.empty()) co_return;
    for (const runtime::AbortHandle& run : runs) co_await run.wait_finished();
  }
}

}  // namespace

std::string stopped_status(std::chrono::milliseconds limit) {
  return "stopped after " + duration_words(limit) + " without finishing";
}

asio::awaitable<std::string> Engine::routine_chat(types::Routine routine) const {
  return chat_id_of(*this, std::move(routine.id));
}

asio::awaitable<std::string> Engine::run_routine(std::string id,
                                                 std::function<asio::awaitable<void>(Engine, Routine)> run) const {
  return start_run(*this, std::move(id), std::move(run));
}

asio::awaitable<void> Engine::execute_routine(types::Routine routine) const { return execute(*this, std::move(routine)); }

asio::awaitable<void> Engine::routine_runs_finished() const { return wait_for_runs(*this); }

void Engine::spawn_routine_task(const asio::any_io_executor& executor, std::string what,
                                std::function<asio::awaitable<void>()> body) const {
  auto guarded = [body = std::move(body), what = std::move(what)]() -> asio::awaitable<void> {
    try {
      co_await body();
    } catch (const std::exception& e) {
      log::warning(what + " failed: " + error_text(e));
    }
  };
  runtime::Task<void> task = runtime::spawn(executor, std::move(guarded));
  inner_->routine_tasks.with([&task](RoutineTasks& tasks) {
    std::erase_if(tasks.runs, [](const runtime::AbortHandle& h) { return h.is_finished(); });
    tasks.runs.push_back(task.abort_handle());
  });
}

}  // namespace halvane::engine
