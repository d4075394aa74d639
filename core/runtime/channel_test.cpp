#include "runtime/channel.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "testing/until.hpp"

namespace halvane::runtime {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using testing::until;

TEST(Channel, EveryValueSentBeforeTheEndArrives) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  auto received = rt.block_on([]() -> awaitable<std::vector<int>> {
    auto [tx, rx] = channel<int>(8);
    auto here = co_await asio::this_coro::executor;
    spawn(here, [tx = std::move(tx)]() mutable -> awaitable<void> {
      for (int i = 0; i < 2000; ++i) co_await tx.send(i);
      // Dropping the only sender ends the stream, with values still buffered.
    });
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  });
  ASSERT_EQ(received.size(), 2000u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(received[i], i);
}

TEST(Channel, EndsOnlyWhenEverySenderIsGoneAndKeepsEachSendersOrder) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  constexpr int senders = 5;
  constexpr int per_sender = 500;
  auto received = rt.block_on([]() -> awaitable<std::vector<std::pair<int, int>>> {
    auto [tx, rx] = channel<std::pair<int, int>>(16);
    auto ex = co_await asio::this_coro::executor;
    for (int s = 0; s < senders; ++s) {
      spawn(ex, [s, tx = tx]() mutable -> awaitable<void> {
        for (int i = 0; i < per_sender; ++i) {
          std::pair<int, int> value(s, i);
          co_await tx.send(value);
        }
      });
    }
    tx.reset();
    std::vector<std::pair<int, int>> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  });
  ASSERT_EQ(received.size(), static_cast<std::size_t>(senders * per_sender));
  std::map<int, int> next;
  for (auto [s, i] : received) EXPECT_EQ(i, next[s]++) << "sender " << s;
}

TEST(Channel, AFullQueueHoldsTheSenderBack) {
  Runtime rt(RuntimeOptions{.worker_threads = 3});
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = channel<int>(2);
    auto [pending_tx, pending_rx] = oneshot<int>();
    std::atomic<int> sent{0};
    auto here = co_await asio::this_coro::executor;
    auto sender = spawn(here,
                        [&sent, tx = std::move(tx), pending = std::move(pending_tx)]() mutable -> awaitable<void> {
                          for (int i = 1; i <= 3; ++i) {
                            if (i == 3) pending.send(0);
                            co_await tx.send(i);
                            ++sent;
                          }
                        });
    co_await pending_rx.recv();
    // The third send is parked on the full queue.
    co_await until([&rx] { return rx.senders_waiting() == 1; });
    EXPECT_EQ(sent.load(), 2);
    EXPECT_EQ(rx.buffered(), 2u);
    EXPECT_FALSE(sender.is_finished());

    auto got1 = co_await rx.recv();
    EXPECT_EQ(got1, std::optional<int>(1));
    co_await sender.join();
    EXPECT_EQ(sent.load(), 3);
    auto got2 = co_await rx.recv();
    EXPECT_EQ(got2, std::optional<int>(2));
    auto got3 = co_await rx.recv();
    EXPECT_EQ(got3, std::optional<int>(3));
    auto got4 = co_await rx.recv();
    EXPECT_EQ(got4, std::nullopt);
  });
}

// The non-waiting send: it takes a value only where send() would have
// queued it at once, leaves a refused one whole, wakes a parked receive and
// leaves room that opens to the sender that waited for it.
TEST(Channel, TrySendQueuesOnlyWhereThereIsRoomAndKeepsTheOrder) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = channel<std::unique_ptr<int>>(2);
    auto here = co_await asio::this_coro::executor;
    auto receiver = spawn(here, [&rx]() -> awaitable<std::optional<std::unique_ptr<int>>> { co_return co_await rx.recv(); });
    co_await until([&rx] { return rx.receiving(); });
    auto one = std::make_unique<int>(1);
    EXPECT_TRUE(tx.try_send(one));
    EXPECT_EQ(one, nullptr);
    auto first = co_await receiver.join();
    EXPECT_EQ(**first, 1);

    for (int i = 2; i <= 3; ++i) {
      auto v = std::make_unique<int>(i);
      EXPECT_TRUE(tx.try_send(v));
    }
    auto four = std::make_unique<int>(4);
    EXPECT_FALSE(tx.try_send(four));
    EXPECT_EQ(four ? *four : 0, 4);
    auto sender = spawn(here, [&tx, &four]() -> awaitable<void> { co_await tx.send(std::move(four)); });
    co_await until([&rx] { return rx.senders_waiting() == 1; });
    auto five = std::make_unique<int>(5);
    EXPECT_FALSE(tx.try_send(five));
    auto got = co_await rx.recv();
    EXPECT_EQ(**got, 2);
    co_await sender.join();
    // The room that opened went to the send that waited for it.
    EXPECT_FALSE(tx.try_send(five));
    got = co_await rx.recv();
    EXPECT_EQ(**got, 3);
    EXPECT_TRUE(tx.try_send(five));
    std::vector<int> rest;
    while (auto v = rx.try_recv()) rest.push_back(**v);
    EXPECT_EQ(rest, (std::vector<int>{4, 5}));

    rx.close();
    auto six = std::make_unique<int>(6);
    EXPECT_THROW(tx.try_send(six), ChannelClosed);
    EXPECT_NE(six, nullptr);
  });
}

TEST(Channel, BlockingSendFromAPlainThreadObeysTheCapacity) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = channel<int>(4);
  std::atomic<int> sent{0};
  std::thread producer([&sent, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) {
      tx.blocking_send(i);
      ++sent;
    }
  });
  // The fifth send blocks the thread on the full queue.
  while (rx.senders_waiting() < 1) std::this_thread::yield();
  EXPECT_EQ(sent.load(), 4);
  auto total = rt.block_on([&rx]() -> awaitable<int> {
    int sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
  });
  producer.join();
  EXPECT_EQ(total, 99 * 100 / 2);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  Runtime rt;
  auto text = rt.block_on([]() -> awaitable<std::string> {
    auto [tx, rx] = channel<int>(4);
    co_await tx.send(1);
    rx.reset();
    EXPECT_TRUE(tx.is_closed());
    try {
      co_await tx.send(2);
    } catch (const ChannelClosed& e) {
      co_return std::string(e.what());
    }
    co_return std::string("sent");
  });
  EXPECT_EQ(text, "channel closed");
}

TEST(Channel, ASenderWaitingOnAFullQueueFailsWhenTheReceiverGoes) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto failed = rt.block_on([]() -> awaitable<bool> {
    auto [tx, rx] = channel<int>(1);
    co_await tx.send(1);
    auto [pending_tx, pending_rx] = oneshot<int>();
    auto here = co_await asio::this_coro::executor;
    auto sender = spawn(here,
                        [tx = tx, pending = std::move(pending_tx)]() mutable -> awaitable<bool> {
                          pending.send(0);
                          try {
                            co_await tx.send(2);
                          } catch (const ChannelClosed&) {
                            co_return true;
                          }
                          co_return false;
                        });
    co_await pending_rx.recv();
    co_await until([&rx] { return rx.senders_waiting() == 1; });
    rx.reset();
    co_return co_await sender.join();
  });
  EXPECT_TRUE(failed);
}

TEST(Channel, ClosedFiresWhenTheReceiverDrops) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = channel<int>(4);
    auto here = co_await asio::this_coro::executor;
    auto watcher = spawn(here, [tx = tx]() mutable -> awaitable<void> {
      co_await tx.closed();
    });
    co_await until([&rx] { return rx.closed_watchers() == 1; });
    EXPECT_FALSE(watcher.is_finished());
    rx.reset();
    co_await watcher.join();
    // A late watcher sees the closed queue at once.
    co_await tx.closed();
  });
}

TEST(Channel, CloseRefusesSendsButKeepsBufferedValues) {
  Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = channel<int>(4);
    co_await tx.send(1);
    co_await tx.send(2);
    rx.close();
    co_await tx.closed();
    bool refused = false;
    try {
      co_await tx.send(3);
    } catch (const ChannelClosed&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    auto got5 = co_await rx.recv();
    EXPECT_EQ(got5, std::optional<int>(1));
    auto got6 = co_await rx.recv();
    EXPECT_EQ(got6, std::optional<int>(2));
    auto got7 = co_await rx.recv();
    EXPECT_EQ(got7, std::nullopt);
  });
}

TEST(Channel, CloseEndsAReceiveThatIsWaiting) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto got = rt.block_on([]() -> awaitable<std::optional<int>> {
    auto [tx, rx] = channel<int>(2);
    auto here = co_await asio::this_coro::executor;
    auto receiving = spawn(here, [&rx]() -> awaitable<std::optional<int>> { co_return co_await rx.recv(); });
    co_await until([&rx] { return rx.receiving(); });
    rx.close();
    co_return co_await receiving.join();
  });
  EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, MoveOnlyValuesTravel) {
  Runtime rt;
  auto v = rt.block_on([]() -> awaitable<int> {
    auto [tx, rx] = channel<std::unique_ptr<int>>(1);
    auto p = std::make_unique<int>(11);
    co_await tx.send(std::move(p));
    tx.reset();
    auto got = co_await rx.recv();
    co_return got ? **got : -1;
  });
  EXPECT_EQ(v, 11);
}

// A receive woken during a step of the HTTP loop resumes as that step ends,
// on the same thread, rather than behind the loop's next look at its
// sockets; until then the step goes on undisturbed.
TEST(Channel, AReceiveWokenInALoopStepResumesAsTheStepEnds) {
  Runtime rt;
  auto order = rt.block_on([]() -> awaitable<std::vector<std::string>> {
    auto [tx, rx] = channel<int>(4);
    std::vector<std::string> order;
    auto executor = co_await asio::this_coro::executor;
    auto receiving = spawn(executor, [&rx, &order]() -> awaitable<void> {
      auto value = co_await rx.recv();
      order.push_back("received " + std::to_string(value.value_or(-1)));
    });
    co_await until([&rx] { return rx.receiving(); });
    {
      const detail::ResumeAtStepEnd step;
      int seven = 7;
      EXPECT_TRUE(tx.try_send(seven));
      order.push_back("the step goes on");
    }
    order.push_back("after the step");
    co_await receiving.join();
    co_return order;
  });
  EXPECT_EQ(order, (std::vector<std::string>{"the step goes on", "received 7", "after the step"}));
}

// A receive parks and wakes once per value, over and over, with the two
// sides on different threads: no wake-up is lost or spent twice.
TEST(Channel, AReceiverThatParksForEveryValueGetsEachOnce) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  constexpr int values = 5000;
  auto [tx, rx] = channel<int>(1);
  std::thread producer([&rx, tx = std::move(tx)]() mutable {
    for (int i = 0; i < values; ++i) {
      // The next value goes in only once the receiver is parked again.
      while (!rx.receiving()) std::this_thread::yield();
      tx.blocking_send(i);
    }
  });
  auto received = rt.block_on([&rx]() -> awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  });
  producer.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(values));
  for (int i = 0; i < values; ++i) ASSERT_EQ(received[i], i);
}

// A value sent from another thread just as the parked receive is aborted is
// either received or left in the queue: never lost, never given twice.
TEST(Channel, AValueRacingAnAbortedReceiveArrivesOnce) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  auto [tx, rx] = channel<int>(1);
  int received = 0, left = 0;
  for (int i = 0; i < 2000; ++i) {
    auto receiving = rt.spawn([&rx]() -> awaitable<std::optional<int>> { co_return co_await rx.recv(); });
    while (!rx.receiving()) std::this_thread::yield();
    std::thread sender([&tx, i] { tx.blocking_send(i); });
    receiving.abort();
    sender.join();
    std::optional<int> got;
    try {
      got = receiving.wait_blocking();
      ++received;
    } catch (const Aborted&) {
      got = rx.try_recv();
      ++left;
    }
    ASSERT_EQ(got, std::optional<int>(i)) << "round " << i;
    ASSERT_EQ(rx.try_recv(), std::nullopt) << "round " << i;
    ASSERT_FALSE(rx.receiving()) << "round " << i;
  }
  EXPECT_EQ(received + left, 2000);
}

TEST(Oneshot, DeliversTheValue) {
  Runtime rt;
  auto v = rt.block_on([]() -> awaitable<std::optional<std::string>> {
    auto [tx, rx] = oneshot<std::string>();
    auto here = co_await asio::this_coro::executor;
    spawn(here, [tx = std::move(tx), &rx]() mutable -> awaitable<void> {
      co_await until([&rx] { return rx.receiving(); });
      tx.send("allow");
    });
    co_return co_await rx.recv();
  });
  EXPECT_EQ(v, std::optional<std::string>("allow"));
}

TEST(Oneshot, ADroppedSenderReadsAsClosed) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto v = rt.block_on([]() -> awaitable<std::optional<int>> {
    auto [tx, rx] = oneshot<int>();
    auto here = co_await asio::this_coro::executor;
    spawn(here, [tx = std::move(tx), &rx]() mutable -> awaitable<void> {
      co_await until([&rx] { return rx.receiving(); });
      tx.reset();
    });
    co_return co_await rx.recv();
  });
  EXPECT_EQ(v, std::nullopt);
}

TEST(Oneshot, SendAfterTheReceiverIsGoneReportsFalseAndClosedFires) {
  Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    rx.reset();
    co_await tx.closed();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  });
}

}  // namespace
}  // namespace halvane::runtime
