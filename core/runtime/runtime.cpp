#include "runtime/runtime.hpp"

#include <algorithm>

#include "runtime/http_client.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace halvane::runtime {

asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(asio::execution_context& context, std::size_t max_threads)
    : asio::execution_context::service(context), max_threads_(std::max<std::size_t>(max_threads, 1)) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::submit(std::unique_ptr<JobBase> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return;  // the job (and whatever waits on it) is dropped outside the lock
  }
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && threads_.size() < max_threads_)
    threads_.emplace_back([this] { work(); });
  else
    wakeup_.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wakeup_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
}

void BlockingPool::stop() {
  std::deque<std::unique_ptr<JobBase>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  wakeup_.notify_all();
  for (auto& t : threads) t.join();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::shutdown() { stop(); }

BlockingPool& blocking_pool(const asio::any_io_executor& executor) {
  return asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context));
}

namespace {
std::size_t thread_count_of(const RuntimeOptions& options) {
  if (options.worker_threads) return options.worker_threads;
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
}
}  // namespace

// With one thread the hint lets Asio keep what the loop posts to itself on
// the thread's own queue (other threads still post safely: it keeps its
// locks).
Runtime::Runtime(RuntimeOptions options)
    : thread_count_(thread_count_of(options)),
      context_(thread_count_ == 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT),
      work_(context_.get_executor()) {
  asio::make_service<BlockingPool>(context_, options.max_blocking_threads);
  if (thread_count_ == 1) detail::run_by_one_thread(context_);
  threads_.reserve(thread_count_);
  for (std::size_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { run_thread(); });
}

void Runtime::run_thread() {
  // A handler that throws must not take a worker thread down with it; tasks
  // catch their own exceptions, so this only guards raw handlers, whose
  // failure is logged rather than lost.
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception& e) {
      log::error("a runtime handler failed: " + error_text(e));
    } catch (...) {
      log::error("a runtime handler failed with an unknown exception");
    }
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (std::exchange(stopped_, true)) return;
  work_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
  stop_http_transfers(context_);
  asio::use_service<BlockingPool>(context_).stop();
  // Nothing runs any more: whoever waits for an unfinished task is told so.
  detail::drop_unfinished_tasks(context_);
}

}  // namespace halvane::runtime
