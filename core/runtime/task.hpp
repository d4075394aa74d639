#pragma once
// Tasks: coroutines spawned onto the runtime that can be aborted, polled and
// joined. Each task runs on a strand of its own (where one thread runs the
// runtime, on the context itself, which runs one handler at a time), so
// abort() reaches it between two of its steps: the operation it waits on
// completes with operation_aborted, and every later wait fails the same way.
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "runtime/wake.hpp"
#include "util/error.hpp"

namespace halvane::runtime {

// What join() throws for a task that was aborted before it finished.
class Aborted : public Error {
 public:
  Aborted() : Error("task was aborted") {}
};

// The result of a task its runtime stopped before it finished (see
// drop_unfinished_tasks): no step of it failed, it was never run to its end.
class TaskDropped : public Error {
 public:
  TaskDropped() : Error("the task was dropped before it finished") {}
};

namespace detail {

// A value or the exception that stands in for it.
template <class T>
class Outcome {
 public:
  template <class F>
  void capture(F&& f) noexcept {
    try {
      if constexpr (std::is_void_v<T>) {
        std::forward<F>(f)();
        state_.template emplace<1>();
      } else {
        state_.template emplace<1>(std::forward<F>(f)());
      }
    } catch (...) {
      state_.template emplace<2>(std::current_exception());
    }
  }
  void set_error(std::exception_ptr e) { state_.template emplace<2>(std::move(e)); }
  void set_value(std::conditional_t<std::is_void_v<T>, std::monostate, T> v) {
    state_.template emplace<1>(std::move(v));
  }
  bool failed() const { return state_.index() == 2; }
  bool empty() const { return state_.index() == 0; }

  T take() {
    if (state_.index() == 2) std::rethrow_exception(std::get<2>(state_));
    if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(state_));
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::variant<std::monostate, Stored, std::exception_ptr> state_;
};

struct LiveTasks;
class TaskRegistry;

// The part of a task's shared state that does not depend on its result type.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  explicit TaskControl(asio::any_io_executor executor);
  virtual ~TaskControl();

  // Valid until the task finishes (spawn uses it right away).
  const asio::any_io_executor& executor() const { return strand_; }
  asio::cancellation_slot slot() { return signal_.slot(); }

  void abort();
  bool is_finished() const;
  bool abort_requested() const { return aborted_.load(); }

  // Called on the task's strand as its last step. When the runtime drops the
  // task unfinished (shutdown), only plain-thread waiters are woken: wakes
  // of other tasks belong to the dying runtime. Idempotent.
  void finish(bool dropped = false);
  asio::awaitable<void> wait_finished();
  void wait_finished_blocking();
  // Marks the result as handed out; false when it already was.
  bool take_once();
  // Ends a task its runtime will never run again (see drop_unfinished_tasks).
  virtual void drop() = 0;

 private:
  TaskControl(TaskRegistry& registry, const asio::any_io_executor& executor);

  std::shared_ptr<LiveTasks> live_;
  asio::any_io_executor strand_;
  asio::cancellation_signal signal_;  // emitted only on the strand
  std::atomic<bool> aborted_{false};
  mutable std::mutex mutex_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
  bool taken_ = false;
  WaitList waiters_;
};

template <class T>
class TaskState : public TaskControl {
 public:
  using TaskControl::TaskControl;
  void drop() override {
    if (is_finished()) return;
    outcome.set_error(std::make_exception_ptr(TaskDropped()));
    finish(true);
  }
  Outcome<T> outcome;  // written once on the strand, read after finish
};

// Called by a runtime once its threads have stopped: every task that has not
// finished is marked as dropped, so joins and abort handles do not wait for
// it forever.
void drop_unfinished_tasks(asio::execution_context& context);

// Called by a runtime before its one thread starts: no two of the context's
// handlers ever run at once, so tasks need no strands of their own.
void run_by_one_thread(asio::execution_context& context);
bool runs_on_one_thread(asio::execution_context& context);

// The executor beneath a task's strand, so tasks spawned from inside a task
// run in parallel with it rather than on its strand.
asio::any_io_executor base_executor(const asio::any_io_executor& executor);

// A task whose coroutine is destroyed before it ends (its runtime went away)
// still finishes, with an error.
template <class T>
struct FinishOnDrop {
  TaskState<T>& state;
  ~FinishOnDrop() { state.drop(); }
};

template <class T, class Body>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, Body body) {
  FinishOnDrop<T> on_drop{*state};
  try {
    if constexpr (std::is_void_v<T>) {
      co_await body();
      state->outcome.set_value({});
    } else {
      state->outcome.set_value(co_await body());
    }
  } catch (...) {
    state->outcome.set_error(std::current_exception());
  }
  if (state->outcome.failed() && state->abort_requested()) {
    state->outcome.set_error(std::make_exception_ptr(Aborted()));
  }
  state->finish();
}

template <class T>
struct AwaitableBody {
  asio::awaitable<T> a;
  asio::awaitable<T> operator()() { return std::move(a); }
};

}  // namespace detail

// A copyable handle that can only stop a task and ask whether it ended.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}

  // Asks the task to stop at its next wait; returns at once. No effect on a
  // finished task (or one dropped by a runtime that shut down) or an empty
  // handle.
  void abort() const {
    if (control_) control_->abort();
  }
  bool is_finished() const { return !control_ || control_->is_finished(); }
  // Waits for the task to end (at once for an empty handle).
  asio::awaitable<void> wait_finished() const {
    if (auto control = control_) co_await control->wait_finished();
  }
  // The same from a thread that is not one of the runtime's (tests).
  void wait_finished_blocking() const {
    if (control_) control_->wait_finished_blocking();
  }

 private:
  std::shared_ptr<detail::TaskControl> control_;
};

// The owner's handle of a spawned task. Dropping it detaches the task.
template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void abort() const {
    if (state_) state_->abort();
  }
  bool is_finished() const { return !state_ || state_->is_finished(); }
  AbortHandle abort_handle() const { return AbortHandle(state_); }
  bool valid() const { return state_ != nullptr; }

  // Waits for the task and gives its result or rethrows its exception (Aborted
  // when it was aborted). Cancelling the join does not abort the task. Once only.
  asio::awaitable<T> join() {
    auto state = state_;
    co_await state->wait_finished();
    co_return take(*state);
  }

  // Waits for the task to end without taking its result.
  asio::awaitable<void> wait_finished() {
    auto state = state_;
    co_await state->wait_finished();
  }

  // The same as join() from a thread that is not one of the runtime's
  // (start-up, tests); never call it on a runtime thread.
  T wait_blocking() {
    state_->wait_finished_blocking();
    return take(*state_);
  }

 private:
  static T take(detail::TaskState<T>& state) {
    if (!state.take_once()) throw Error("the task's result was already taken");
    return state.outcome.take();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Runs `body` as a task on `executor` (a strand of it). A callable is kept alive
// until its coroutine ends, so a lambda's captures are safe to use across waits.
// g++ 12 destroys an aggregate temporary (a closure, `T{...}`, a braced
// argument) twice when its full-expression awaits, as in
// `spawn(co_await this_coro::executor, [x] ...)`: name the lambda, or fetch
// the executor, in a statement of its own. The build's
// Build.NoAggregateTemporaryInAnAwaitingExpression check finds such places.
template <class F>
  requires std::invocable<F&>
auto spawn(const asio::any_io_executor& executor, F body) {
  using Awaitable = std::invoke_result_t<F&>;
  using T = typename Awaitable::value_type;
  auto state = std::make_shared<detail::TaskState<T>>(detail::base_executor(executor));
  asio::co_spawn(state->executor(), detail::run_task<T, F>(state, std::move(body)),
                 asio::bind_cancellation_slot(state->slot(), asio::detached));
  return Task<T>(std::move(state));
}

template <class T>
Task<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> body) {
  return spawn(executor, detail::AwaitableBody<T>{std::move(body)});
}

template <class T>
using JoinAllResult = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;

// Waits for every task, then gives their results in order, or rethrows the
// first failure by position. When the caller is cancelled while waiting, the
// tasks are aborted too.
template <class T>
asio::awaitable<JoinAllResult<T>> join_all(std::vector<Task<T>> tasks) {
  struct AbortRest {
    std::vector<Task<T>>& tasks;
    bool armed = true;
    ~AbortRest() {
      if (armed)
        for (auto& t : tasks) t.abort();
    }
  } abort_rest{tasks};
  for (auto& t : tasks) co_await t.wait_finished();
  abort_rest.armed = false;
  // Every task has finished, so the joins below complete at once.
  if constexpr (std::is_void_v<T>) {
    std::exception_ptr first;
    for (auto& t : tasks) {
      try {
        co_await t.join();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  } else {
    std::vector<std::optional<T>> values;
    std::exception_ptr first;
    for (auto& t : tasks) {
      try {
        values.emplace_back(co_await t.join());
      } catch (...) {
        values.emplace_back();
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
    std::vector<T> out;
    out.reserve(values.size());
    for (auto& v : values) out.push_back(std::move(*v));
    co_return out;
  }
}

// Spawns each awaitable as a task beside the caller and joins them all.
template <class T>
asio::awaitable<JoinAllResult<T>> join_all(std::vector<asio::awaitable<T>> bodies) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<Task<T>> tasks;
  tasks.reserve(bodies.size());
  for (auto& body : bodies) tasks.push_back(spawn(executor, std::move(body)));
  co_return co_await join_all(std::move(tasks));
}

// Aborts a task when the scope that started it ends (structured child tasks).
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(AbortHandle handle) : handle_(std::move(handle)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
    if (this != &other) {
      handle_.abort();
      handle_ = std::exchange(other.handle_, AbortHandle());
    }
    return *this;
  }
  ~AbortOnDrop() { handle_.abort(); }
  // Lets the task run on after the scope.
  void release() { handle_ = AbortHandle(); }

 private:
  AbortHandle handle_;
};

}  // namespace halvane::runtime
