/*
 * Exercises the async mutex and read-write lock with real tasks on runtimes of two to four worker
 * threads. The tests check exclusion, shared reading, queue order and what an aborted waiter
 * leaves behind. Where a test depends on a task already being queued, it polls waiting() through
 * until() rather than sleeping, so the abort or unlock that follows meets a known queue.
 */
#include "runtime/mutex.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/timer.hpp"
#include "testing/until.hpp"

namespace halvane::runtime {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using testing::until;

// Lets other tasks run while the caller holds whatever it holds.
awaitable<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  // Posting queues the rest of the coroutine instead of running it inline, so other ready tasks
  // get a turn.
  co_await asio::post(ex, asio::use_awaitable);
}

TEST(Mutex, OneHolderAtATime) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  Mutex<int> counter(0);
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<Task<void>> workers;
    for (int w = 0; w < 8; ++w) {
      workers.push_back(spawn(ex, [&]() -> awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          auto guard = co_await counter.lock();
          const int now = ++inside;
          int seen = most_inside.load();
          // Raises the maximum without losing a larger value from another thread: a failed
          // exchange reloads seen, and the loop ends once seen is at least now.
          while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
          }
          // Splitting the increment around a yield exposes broken exclusion: if two tasks both
          // read 7, both would write 8 and one count would be lost.
          const int before = *guard;
          co_await yield_now();
          *guard = before + 1;
          --inside;
        }
      }));
    }
    co_await join_all(std::move(workers));
  });
  EXPECT_EQ(most_inside.load(), 1);
  auto guard = counter.try_lock();
  ASSERT_TRUE(guard.has_value());
  // 8 workers times 200 rounds gives 1600 only if no increment was lost.
  EXPECT_EQ(**guard, 1600);
}

TEST(Mutex, TryLockFailsWhileHeldAndUnlockHandsOver) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([]() -> awaitable<void> {
    Mutex<std::string> m("a");
    auto guard = co_await m.lock();
    EXPECT_FALSE(m.try_lock().has_value());
    auto here = co_await asio::this_coro::executor;
    auto waiter = spawn(here, [&m]() -> awaitable<std::string> {
      auto g = co_await m.lock();
      co_return *g;
    });
    *guard = "b";
    // The value is set before the unlock, so the waiter reads "b" whether it is queued by now or
    // asks for the lock later.
    guard.unlock();
    auto seen = co_await waiter.join();
    EXPECT_EQ(seen, "b");
  });
}

TEST(Mutex, AnAbortedWaiterLeavesTheQueue) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([]() -> awaitable<void> {
    Mutex<> m;
    auto ex = co_await asio::this_coro::executor;
    auto guard = co_await m.lock();
    auto quitter = spawn(ex, [&m]() -> awaitable<void> { auto g = co_await m.lock(); });
    auto patient = spawn(ex, [&m]() -> awaitable<int> {
      auto g = co_await m.lock();
      co_return 1;
    });
    // Both tasks must be queued before the abort, or it could hit quitter before it ever waited.
    // Either one may be in front.
    co_await until([&m] { return m.waiting() == 2; });
    quitter.abort();
    // The guard is still held here, so quitter ends without having been granted the lock, and the
    // unlock below finds only patient waiting.
    co_await quitter.wait_finished();
    guard.unlock();
    auto got = co_await patient.join();
    EXPECT_EQ(got, 1);
  });
}

TEST(RwLock, ReadersShareTheLock) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  rt.block_on([]() -> awaitable<void> {
    RwLock<int> lock(5);
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> holding{0};
    std::vector<Task<int>> readers;
    for (int r = 0; r < 3; ++r) {
      readers.push_back(spawn(ex, [&]() -> awaitable<int> {
        auto g = co_await lock.read();
        // holding only grows, so a reader that sees 3 and leaves does not strand the others. If
        // the lock admitted one reader at a time, the first would spin forever and the test would
        // hang.
        ++holding;
        // Only ends once all three hold the read lock together.
        while (holding.load() < 3) co_await yield_now();
        co_return *g;
      }));
    }
    auto values = co_await join_all(std::move(readers));
    EXPECT_EQ(values, std::vector<int>({5, 5, 5}));
  });
}

TEST(RwLock, AWriterWaitsForReadersAndHoldsBackLaterReaders) {
  Runtime rt(RuntimeOptions{.worker_threads = 3});
  rt.block_on([]() -> awaitable<void> {
    RwLock<std::vector<std::string>> lock;
    auto ex = co_await asio::this_coro::executor;
    auto reader = co_await lock.read();
    EXPECT_FALSE(lock.try_write().has_value());

    auto writer = spawn(ex, [&lock]() -> awaitable<void> {
      auto g = co_await lock.write();
      g->push_back("written");
    });
    // The writer cannot be granted while reader is held, so a count of 1 means it is queued.
    co_await until([&lock] { return lock.waiting() == 1; });
    EXPECT_FALSE(writer.is_finished());
    // A reader arriving after the waiting writer queues behind it.
    EXPECT_FALSE(lock.try_read().has_value());
    // Whether this task queues behind the writer or starts after it has finished, it sees the one
    // pushed element, because the writer was queued first.
    auto late_reader = spawn(ex, [&lock]() -> awaitable<std::size_t> {
      auto g = co_await lock.read();
      co_return g->size();
    });

    reader.unlock();
    co_await writer.join();
    auto seen = co_await late_reader.join();
    EXPECT_EQ(seen, 1u);
    // An exclusive try needs no holder and an empty queue, so success shows that the earlier
    // guards all gave their hold back.
    auto again = lock.try_write();
    EXPECT_TRUE(again.has_value());
  });
}

TEST(RwLock, AnAbortedWriterLetsTheReadersBehindItIn) {
  Runtime rt(RuntimeOptions{.worker_threads = 3});
  rt.block_on([]() -> awaitable<void> {
    RwLock<int> lock(1);
    auto ex = co_await asio::this_coro::executor;
    auto reader = co_await lock.read();
    auto writer = spawn(ex, [&lock]() -> awaitable<void> { auto g = co_await lock.write(); });
    co_await until([&lock] { return lock.waiting() == 1; });
    auto second_reader = spawn(ex, [&lock]() -> awaitable<int> {
      auto g = co_await lock.read();
      co_return *g;
    });
    // The second reader queues although only a reader holds the lock, because the writer is ahead
    // of it.
    co_await until([&lock] { return lock.waiting() == 2; });
    EXPECT_FALSE(second_reader.is_finished());
    // reader stays locked throughout, so no unlock can admit the second reader. Only the writer
    // leaving the queue does, which takes the readers from 1 to 2.
    writer.abort();
    auto got = co_await second_reader.join();
    EXPECT_EQ(got, 1);
  });
}

}  // namespace
}  // namespace halvane::runtime
