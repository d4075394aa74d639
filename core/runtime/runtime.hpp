#pragma once
// The runtime: one io_context, run by one event-loop thread by default, plus a
// pool of threads for blocking work (classifier inference, file work, office
// writing, blocking library calls) that would otherwise stall the loop.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/task.hpp"

namespace halvane::runtime {

// The blocking pool, kept as a service of the io_context so that any coroutine
// finds it through its own executor. It grows a thread whenever every thread
// is busy (up to max_threads), so a long job (a streamed download, a child
// that is waited for) never holds up short ones.
class BlockingPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  static constexpr std::size_t default_max_threads = 64;

  explicit BlockingPool(asio::execution_context& context,
                        std::size_t max_threads = default_max_threads);
  ~BlockingPool() override;

  template <class F>
  void post(F job) {
    submit(std::make_unique<Job<F>>(std::move(job)));
  }
  // Waits for the running jobs; queued ones are dropped. Idempotent.
  void stop();
  std::size_t threads() const;

 private:
  struct JobBase {
    virtual ~JobBase() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Job : JobBase {
    explicit Job(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };

  void shutdown() override;
  void submit(std::unique_ptr<JobBase> job);
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<std::unique_ptr<JobBase>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  const std::size_t max_threads_;
  bool stopping_ = false;
};

BlockingPool& blocking_pool(const asio::any_io_executor& executor);

// Runs fn() on the blocking pool and resumes the caller on its own executor
// with fn's result, or rethrows what fn threw. fn cannot be interrupted: an
// abort takes effect at the caller's next wait after fn returns.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto executor = co_await asio::this_coro::executor;
  auto& pool = blocking_pool(executor);
  detail::Outcome<R> outcome;  // lives in this frame, which waits for the job
  auto initiation = [&outcome, &fn, &pool](auto handler) {
    pool.post([&outcome, &fn, handler = std::move(handler)]() mutable {
      outcome.capture(fn);
      auto resume_on = asio::get_associated_executor(handler);
      asio::post(resume_on, std::move(handler));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                       asio::use_awaitable);
  co_return outcome.take();
}

struct RuntimeOptions {
  // Threads that run the io_context; 0: one per processor, at least 2.
  //
  // One by default. With several, Asio wakes an idle thread for every event
  // the loop hands on (a reactor event, a queue hand-over), and the
  // producer and consumer of a stream then meet across threads: on a
  // streamed chat reply that cost about 3 us of CPU per event in bulk and
  // 90 us per event in a paced stream (a futex wake and a switch or two,
  // dear on a virtual machine), against under 1 us with one thread, and a
  // large body read at 0.7 of plain libcurl's pace instead of 1.1. Nothing
  // the loop runs needs a second thread: blocking and CPU-heavy work goes to
  // the blocking pool.
  std::size_t worker_threads = 1;
  std::size_t max_blocking_threads = BlockingPool::default_max_threads;
};

// Create the runtime before, and destroy it after, every queue, lock, child
// process and listener used on it; task handles may outlive it (their tasks
// then count as dropped).
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }
  std::size_t worker_threads() const { return threads_.size(); }

  template <class Body>
  auto spawn(Body body) {
    return runtime::spawn(executor(), std::move(body));
  }

  // Runs `body` to completion from a thread outside the runtime and gives its
  // result (start-up, tests).
  template <class Body>
  auto block_on(Body body) {
    return spawn(std::move(body)).wait_blocking();
  }

  // Stops the threads and the blocking pool; pending tasks are dropped.
  // Idempotent; the destructor calls it.
  void shutdown();

 private:
  void run_thread();

  const std::size_t thread_count_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace halvane::runtime
