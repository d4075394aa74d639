#pragma once
// Waits inside a coroutine until a condition that other tasks bring about
// holds, yielding to the runtime between looks: tests learn that another task
// has got somewhere (parked in a queue, waiting for a lock) without sleeping.
//
//   co_await testing::until([&] { return rx.senders_waiting() == 1; });
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace halvane::testing {

template <class Ready>
asio::awaitable<void> until(Ready ready) {
  auto executor = co_await asio::this_coro::executor;
  while (!ready()) co_await asio::post(executor, asio::use_awaitable);
}

}  // namespace halvane::testing
