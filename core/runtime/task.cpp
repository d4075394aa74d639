#include "runtime/task.hpp"

#include <set>

#include <asio/dispatch.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

#include "runtime/executor.hpp"

namespace halvane::runtime::detail {

struct LiveTasks {
  std::mutex mutex;
  std::set<TaskControl*> tasks;
};

class TaskRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit TaskRegistry(asio::execution_context& context)
      : asio::execution_context::service(context), live(std::make_shared<LiveTasks>()) {}
  const std::shared_ptr<LiveTasks> live;
  bool one_thread = false;  // set before anything runs the context

 private:
  void shutdown() override {}
};

asio::execution_context::id TaskRegistry::id;

namespace {

// Over the io_context's own executor where the task runs on one: that strand
// fits inside an any_io_executor, so a hand-over to the task (a post, a
// dispatch, the blocking.never they require) copies it in place. A strand
// over an any_io_executor lives on the heap, and every such hand-over made a
// new one: seven allocations an event on a streamed reply.
asio::any_io_executor strand_over(const asio::any_io_executor& executor, bool one_thread) {
  if (const auto* plain = target_of<asio::io_context::executor_type>(executor)) {
    if (one_thread) return *plain;
    return asio::make_strand(*plain);
  }
  return asio::make_strand(executor);
}

}  // namespace

TaskControl::TaskControl(asio::any_io_executor executor)
    : TaskControl(asio::use_service<TaskRegistry>(asio::query(executor, asio::execution::context)), executor) {}

TaskControl::TaskControl(TaskRegistry& registry, const asio::any_io_executor& executor)
    : live_(registry.live), strand_(strand_over(executor, registry.one_thread)) {
  std::lock_guard lock(live_->mutex);
  live_->tasks.insert(this);
}

TaskControl::~TaskControl() {
  std::lock_guard lock(live_->mutex);
  live_->tasks.erase(this);
}

void run_by_one_thread(asio::execution_context& context) { asio::use_service<TaskRegistry>(context).one_thread = true; }

bool runs_on_one_thread(asio::execution_context& context) {
  return asio::use_service<TaskRegistry>(context).one_thread;
}

void drop_unfinished_tasks(asio::execution_context& context) {
  auto live = asio::use_service<TaskRegistry>(context).live;
  std::vector<std::shared_ptr<TaskControl>> unfinished;
  {
    std::lock_guard lock(live->mutex);
    for (auto* task : live->tasks) {
      // A task whose last owner is letting go right now needs nothing.
      if (auto owned = task->weak_from_this().lock()) unfinished.push_back(std::move(owned));
    }
  }
  for (auto& task : unfinished) task->drop();
}

void TaskControl::abort() {
  asio::any_io_executor strand;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    strand = strand_;
  }
  aborted_.store(true);
  // The signal belongs to the task's strand: emitting it there means the task
  // is parked in some wait, never halfway through a step.
  asio::dispatch(strand, [self = shared_from_this()]() {
    if (self->is_finished()) return;
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

bool TaskControl::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void TaskControl::finish(bool dropped) {
  std::vector<std::shared_ptr<Wake>> wakes;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    wakes = waiters_.take();
    // Handles may outlive the runtime; a strand must not.
    strand_ = asio::any_io_executor();
  }
  {
    std::lock_guard lock(live_->mutex);
    live_->tasks.erase(this);
  }
  finished_cv_.notify_all();
  if (!dropped) notify_all(wakes);
}

asio::awaitable<void> TaskControl::wait_finished() {
  co_await wait_for_flag(mutex_, finished_, waiters_);
}

void TaskControl::wait_finished_blocking() {
  std::unique_lock lock(mutex_);
  finished_cv_.wait(lock, [&] { return finished_; });
}

bool TaskControl::take_once() {
  std::lock_guard lock(mutex_);
  return !std::exchange(taken_, true);
}

asio::any_io_executor base_executor(const asio::any_io_executor& executor) {
  if (const auto* s = target_of<asio::strand<asio::any_io_executor>>(executor)) return s->get_inner_executor();
  if (const auto* s = target_of<asio::strand<asio::io_context::executor_type>>(executor))
    return s->get_inner_executor();
  return executor;
}

}  // namespace halvane::runtime::detail
