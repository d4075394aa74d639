// The scheduler: a task that looks at the routines when the next one is due
// (and at least every 30 seconds, so a changed routine or a clock that
// jumped after a suspend is noticed), and starts every routine whose next
// run has come. Missed occurrences give one run, not one each.
#include <algorithm>
#include <exception>
#include <utility>

#include <asio/this_coro.hpp>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "engine/operations.hpp"
#include "engine/schedule.hpp"
#include "runtime/timer.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace halvane::engine {

namespace {

using types::Routine;

// Never sooner than this, so nothing can make the scheduler spin.
constexpr std::chrono::milliseconds shortest_wait = std::chrono::seconds(1);

// Consumes the occurrence on the routine as stored now: false when it was
// deleted, switched off or rescheduled since the listing and so is not due
// any more. A failed store still lets the run start.
asio::awaitable<bool> claim(Engine engine, std::string id, std::int64_t now) {
  try {
    auto store = co_await engine.inner().store.lock();
    co_return store->update_routine(id, [now](Routine& r) {
      std::optional<std::int64_t> next = routines::next_run(r);
      if (!next || *next > now) return false;
      r.last_run = now;
      r.next_run.reset();
      return true;
    });
  } catch (const std::exception& e) {
    log::warning("storing the start of routine " + id + " failed: " + error_text(e));
  }
  co_return true;
}

// One look at the routines; gives how long to wait before the next.
asio::awaitable<std::chrono::milliseconds> pass(Engine engine) {
  std::vector<Routine> listed;
  try {
    listed = co_await ops::routines(engine, std::nullopt);
  } catch (const std::exception& e) {
    log::warning("listing routines failed: " + error_text(e));
    co_return scheduler_period;
  }
  const std::int64_t now = engine.clock().now_ms();
  std::optional<std::int64_t> soonest;
  auto consider = [&soonest](std::optional<std::int64_t> at) {
    if (at && (!soonest || *at < *soonest)) soonest = at;
  };
  auto executor = co_await asio::this_coro::executor;
  for (Routine& routine : listed) {
    if (!routine.next_run) continue;
    if (*routine.next_run > now) {
      consider(routine.next_run);
      continue;
    }
    consider(routines::next_after(routine.schedule, now));
    const bool claimed = co_await claim(engine, routine.id, now);
    if (!claimed) continue;
    engine.spawn_routine_task(executor, "routine " + routine.id,
                              [engine, r = std::move(routine)] { return engine.execute_routine(r); });
  }
  if (!soonest) co_return scheduler_period;
  std::chrono::milliseconds wait(*soonest - now);
  co_return std::clamp(wait, shortest_wait, scheduler_period);
}

asio::awaitable<void> schedule(Engine engine) {
  for (;;) {
    std::chrono::milliseconds wait = co_await pass(engine);
    engine.inner().routine_tasks.with([](RoutineTasks& tasks) { ++tasks.passes; });
    co_await runtime::sleep(wait);
  }
}

asio::awaitable<void> stop(Engine engine) {
  std::optional<runtime::AbortHandle> scheduler = engine.inner().routine_tasks.with([](RoutineTasks& tasks) {
    ++tasks.stops;
    return std::exchange(tasks.scheduler, {});
  });
  if (scheduler) {
    scheduler->abort();
    co_await scheduler->wait_finished();
  }
  // Runs may still be started on demand meanwhile: stop until none is left.
  for (;;) {
    std::vector<runtime::AbortHandle> runs =
        engine.inner().routine_tasks.with([](RoutineTasks& tasks) { return std::exchange(tasks.runs, {}); });
    if (runs.empty()) co_return;
    for (const runtime::AbortHandle& run : runs) run.abort();
    for (const runtime::AbortHandle& run : runs) co_await run.wait_finished();
  }
}

}  // namespace

void Engine::start_scheduler(const asio::any_io_executor& executor) const {
  using Reserved = std::optional<std::uint64_t>;
  // The start is reserved under the lock, and the scheduler spawned after
  // it is let go: from a loop thread its first pass runs inline and takes
  // the lock itself.
  Reserved stops = inner_->routine_tasks.with([](RoutineTasks& tasks) -> Reserved {
    if (tasks.starting || (tasks.scheduler && !tasks.scheduler->is_finished())) return std::nullopt;
    tasks.starting = true;
    return tasks.stops;
  });
  if (!stops) return;
  runtime::AbortHandle started;
  try {
    started = runtime::spawn(executor, schedule(*this)).abort_handle();
  } catch (...) {
    inner_->routine_tasks.with([](RoutineTasks& tasks) { tasks.starting = false; });
    throw;
  }
  const bool overtaken = inner_->routine_tasks.with([&](RoutineTasks& tasks) {
    tasks.starting = false;
    if (tasks.stops != *stops) {
      // A stop came meanwhile and could not see this scheduler: it ends
      // as a run would, and a stop still waiting on the runs waits for it.
      tasks.runs.push_back(started);
      return true;
    }
    tasks.scheduler = started;
    return false;
  });
  if (overtaken) started.abort();
}

asio::awaitable<void> Engine::stop_scheduler() const { return stop(*this); }

std::uint64_t Engine::scheduler_passes() const {
  return inner_->routine_tasks.with([](RoutineTasks& tasks) { return tasks.passes; });
}

}  // namespace halvane::engine
