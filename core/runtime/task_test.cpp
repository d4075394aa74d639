#include "runtime/task.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/executor.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/timeout.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"

namespace halvane::runtime {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

TEST(Task, JoinGivesTheResult) {
  Runtime rt;
  auto task = rt.spawn([]() -> awaitable<int> {
    co_await sleep(1ms);
    co_return 42;
  });
  EXPECT_EQ(task.wait_blocking(), 42);
  EXPECT_TRUE(task.is_finished());
}

TEST(Task, JoinRethrowsTheTasksError) {
  Runtime rt;
  auto result = rt.block_on([]() -> awaitable<std::string> {
    auto here = co_await asio::this_coro::executor;
    auto task = spawn(here, []() -> awaitable<int> {
      throw Error("boom");
      co_return 0;
    });
    try {
      co_await task.join();
    } catch (const Error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no error");
  });
  EXPECT_EQ(result, "boom");
}

TEST(Task, ResultCanBeTakenOnce) {
  Runtime rt;
  auto task = rt.spawn([]() -> awaitable<void> { co_return; });
  task.wait_blocking();
  EXPECT_THROW(task.wait_blocking(), Error);
}

TEST(Task, IsFinishedOnlyAfterTheEnd) {
  Runtime rt;
  auto [tx, rx] = oneshot<int>();
  auto task = rt.spawn([rx = std::move(rx)]() mutable -> awaitable<int> {
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  });
  EXPECT_FALSE(task.is_finished());
  EXPECT_FALSE(task.abort_handle().is_finished());
  tx.send(7);
  EXPECT_EQ(task.wait_blocking(), 7);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(task.abort_handle().is_finished());
}

// Every kind of wait the kit offers must give way to abort().
struct ParkedWait {
  const char* name;
  // Announces on `parked` right before it waits forever.
  std::function<awaitable<void>(OneshotSender<int> parked)> wait;
};

class AbortInterrupts : public ::testing::TestWithParam<ParkedWait> {
 protected:
  AbortInterrupts() { abort_requested = false; }

 public:
  // Set once the victim's abort() has been called.
  static inline std::atomic<bool> abort_requested{false};
};

TEST_P(AbortInterrupts, AWaitAndJoinReportsTheAbort) {
  Runtime rt(RuntimeOptions{.worker_threads = 3});
  auto outcome = rt.block_on([&]() -> awaitable<std::string> {
    auto [parked_tx, parked_rx] = oneshot<int>();
    auto here = co_await asio::this_coro::executor;
    auto victim = spawn(here, GetParam().wait(std::move(parked_tx)));
    co_await parked_rx.recv();
    victim.abort();
    AbortInterrupts::abort_requested = true;
    try {
      // A wait that ignored the abort fails here, rather than hanging the
      // run until its time limit.
      co_await with_timeout(std::chrono::seconds(60), victim.join());
      co_return std::string("finished normally");
    } catch (const Aborted& e) {
      co_return std::string(e.what());
    } catch (const TimeoutError& e) {
      co_return std::string("the abort did not reach the wait: ") + e.what();
    }
  });
  EXPECT_EQ(outcome, "task was aborted");
}

awaitable<void> sleep_forever(OneshotSender<int> parked) {
  parked.send(1);
  co_await sleep(24h);
}

awaitable<void> recv_forever(OneshotSender<int> parked) {
  auto [tx, rx] = channel<int>(4);
  parked.send(1);
  co_await rx.recv();
}

awaitable<void> send_into_full_queue(OneshotSender<int> parked) {
  auto [tx, rx] = channel<int>(1);
  co_await tx.send(1);
  parked.send(1);
  co_await tx.send(2);
}

awaitable<void> wait_for_closed(OneshotSender<int> parked) {
  auto [tx, rx] = channel<int>(1);
  parked.send(1);
  co_await tx.closed();
}

awaitable<void> oneshot_forever(OneshotSender<int> parked) {
  auto [tx, rx] = oneshot<int>();
  parked.send(1);
  co_await rx.recv();
}

awaitable<void> lock_held_mutex(OneshotSender<int> parked) {
  Mutex<int> mutex;
  auto held = co_await mutex.lock();
  parked.send(1);
  auto second = co_await mutex.lock();
}

awaitable<void> write_lock_under_reader(OneshotSender<int> parked) {
  RwLock<int> lock;
  auto reader = co_await lock.read();
  parked.send(1);
  auto writer = co_await lock.write();
}

awaitable<void> join_a_sleeper(OneshotSender<int> parked) {
  auto here = co_await asio::this_coro::executor;
  auto sleeper = spawn(here, sleep(24h));
  AbortOnDrop cleanup(sleeper.abort_handle());
  parked.send(1);
  co_await sleeper.join();
}

awaitable<void> blocking_then_wait(OneshotSender<int> parked) {
  // The abort lands while the blocking job runs; it takes effect at the next wait.
  auto job = blocking([&parked] {
    parked.send(1);
    while (!AbortInterrupts::abort_requested) std::this_thread::yield();
    return 0;
  });
  co_await std::move(job);
  co_await sleep(24h);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, AbortInterrupts,
    ::testing::Values(ParkedWait{"sleep", sleep_forever}, ParkedWait{"recv", recv_forever},
                      ParkedWait{"send", send_into_full_queue}, ParkedWait{"closed", wait_for_closed},
                      ParkedWait{"oneshot", oneshot_forever}, ParkedWait{"mutex", lock_held_mutex},
                      ParkedWait{"rwlock", write_lock_under_reader}, ParkedWait{"join", join_a_sleeper},
                      ParkedWait{"blocking", blocking_then_wait}),
    [](const auto& info) { return std::string(info.param.name); });

// A task spawned from inside a task runs beside it, on a strand of its own
// over the context's executor, not on its parent's.
TEST(Task, ATaskSpawnedFromATaskRunsBesideIt) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  const asio::any_io_executor context = rt.executor();
  auto ok = rt.block_on([&context]() -> awaitable<bool> {
    const auto parent = co_await asio::this_coro::executor;
    auto child_task =
        spawn(parent, []() -> awaitable<asio::any_io_executor> { co_return co_await asio::this_coro::executor; });
    const auto child = co_await child_task.join();
    co_return child != parent && detail::base_executor(parent) == context && detail::base_executor(child) == context &&
        detail::base_executor(context) == context;
  });
  EXPECT_TRUE(ok);
}

TEST(Task, AbortAfterTheEndKeepsTheResult) {
  Runtime rt;
  auto task = rt.spawn([]() -> awaitable<int> { co_return 5; });
  while (!task.is_finished()) std::this_thread::yield();
  task.abort();
  EXPECT_EQ(task.wait_blocking(), 5);
}

TEST(Task, JoinAllGivesResultsInOrder) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  auto results = rt.block_on([]() -> awaitable<std::vector<int>> {
    std::vector<awaitable<int>> bodies;
    for (int i = 0; i < 200; ++i) {
      bodies.push_back([](int n) -> awaitable<int> {
        co_await sleep(std::chrono::microseconds((n * 7919) % 500));
        co_return n * n;
      }(i));
    }
    co_return co_await join_all(std::move(bodies));
  });
  ASSERT_EQ(results.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(results[i], i * i);
}

TEST(Task, JoinAllWaitsForEveryTaskAndRethrowsTheFirstFailure) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  std::atomic<int> finished{0};
  auto error = rt.block_on([&]() -> awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 20; ++i) {
      tasks.push_back(spawn(ex, [i, &finished]() -> awaitable<void> {
        co_await sleep(std::chrono::microseconds(100 * (20 - i)));
        ++finished;
        if (i == 3 || i == 11) throw Error("task " + std::to_string(i) + " failed");
      }));
    }
    try {
      co_await join_all(std::move(tasks));
    } catch (const Error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no error");
  });
  EXPECT_EQ(error, "task 3 failed");
  EXPECT_EQ(finished.load(), 20);
}

TEST(Task, AbortingJoinAllAbortsItsTasks) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  std::vector<AbortHandle> children;
  std::atomic<bool> spawned{false};
  auto outer = rt.spawn([&children, &spawned]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(spawn(ex, sleep(24h)));
      children.push_back(tasks.back().abort_handle());
    }
    spawned = true;
    co_await join_all(std::move(tasks));
  });
  while (!spawned) std::this_thread::yield();
  outer.abort();
  EXPECT_THROW(outer.wait_blocking(), Aborted);
  for (auto& child : children) {
    while (!child.is_finished()) std::this_thread::yield();
  }
}

TEST(Runtime, ShutsDownWithTasksStillWaiting) {
  // Task handles may outlive the runtime; queues and locks must not.
  std::vector<AbortHandle> handles;
  Task<void> sleeper;
  {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = channel<int>(1);
    sleeper = rt.spawn(sleep(24h));
    handles.push_back(rt.spawn([rx = std::move(rx)]() mutable -> awaitable<void> { co_await rx.recv(); })
                          .abort_handle());
    handles.push_back(rt.spawn([tx = tx]() mutable -> awaitable<void> { co_await tx.closed(); }).abort_handle());
  }
  // The dropped tasks count as finished.
  for (auto& h : handles) {
    EXPECT_TRUE(h.is_finished());
    h.abort();  // harmless after shutdown
  }
  try {
    sleeper.wait_blocking();
    ADD_FAILURE() << "a dropped task gave a result";
  } catch (const TaskDropped& e) {
    EXPECT_STREQ(e.what(), "the task was dropped before it finished");
  }
}

TEST(Runtime, AHandlerThatThrowsIsLoggedAndItsThreadRunsOn) {
  log::Capture capture;
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  asio::post(rt.executor(), [] { throw Error("handler broke"); });
  while (!capture.has(log::Level::error, "a runtime handler failed: handler broke")) std::this_thread::yield();
  EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 3; }), 3);
}

// With one thread nothing else runs beside a task, so it needs no strand; with
// more, its own strand keeps its steps apart, and it comes back to it.
TEST(Blocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  for (const std::size_t threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    Runtime rt(RuntimeOptions{.worker_threads = threads});
    auto ok = rt.block_on([threads]() -> awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      const auto caller = std::this_thread::get_id();
      auto pool_thread = co_await blocking([] { return std::this_thread::get_id(); });
      bool back = false;
      if (threads == 1) {
        const auto* plain = detail::target_of<asio::io_context::executor_type>(ex);
        back = plain && plain->running_in_this_thread() && std::this_thread::get_id() == caller;
      } else {
        const auto* strand = detail::target_of<asio::strand<asio::io_context::executor_type>>(ex);
        back = strand && strand->running_in_this_thread();
      }
      co_return pool_thread != caller && back;
    });
    EXPECT_TRUE(ok);
  }
}

TEST(Blocking, PropagatesExceptions) {
  Runtime rt;
  auto text = rt.block_on([]() -> awaitable<std::string> {
    try {
      co_await blocking([]() -> int { throw std::runtime_error("pool failure"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string();
  });
  EXPECT_EQ(text, "pool failure");
}

TEST(Blocking, LongJobsDoNotHoldUpOthers) {
  // Each job ends only once all of them run at the same time.
  constexpr int jobs = 12;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  std::latch all_running(jobs);
  auto results = rt.block_on([&all_running]() -> awaitable<std::vector<int>> {
    std::vector<awaitable<int>> waits;
    for (int i = 0; i < jobs; ++i) {
      auto job = [&all_running, i] {
        all_running.arrive_and_wait();
        return i;
      };
      waits.push_back(blocking(std::move(job)));
    }
    co_return co_await join_all(std::move(waits));
  });
  EXPECT_EQ(results.size(), static_cast<std::size_t>(jobs));
}

TEST(Blocking, WorksWithoutDefaultConstructibleResults) {
  struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
  };
  Runtime rt;
  auto v = rt.block_on([]() -> awaitable<int> {
    auto r = co_await blocking([] { return NoDefault(9); });
    co_return r.value;
  });
  EXPECT_EQ(v, 9);
}

}  // namespace
}  // namespace halvane::runtime
