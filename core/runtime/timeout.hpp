#pragma once
// with_timeout(limit, op): op's result, or TimeoutError ("timed out after
// 250 ms") once `limit` has passed. The time-out cancels op and waits for it
// to wind down, so nothing of it runs on afterwards; an op that ignores
// cancellation (a blocking job) delays the time-out until it ends.
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/timer.hpp"
#include "util/error.hpp"

namespace halvane::runtime {

class TimeoutError : public Error {
 public:
  explicit TimeoutError(std::chrono::milliseconds limit);
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
};

namespace detail {
// The group below needs default-constructible results; an optional always is.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Op (as an optional where it gives a value) against `limit`, an operation
// that completes with an error code or exception_ptr when it is cancelled.
template <class T, class Limit>
auto race(const asio::any_io_executor& executor, asio::awaitable<T> op, Limit limit) {
  namespace ex = asio::experimental;
  if constexpr (std::is_void_v<T>)
    return ex::make_parallel_group(asio::co_spawn(executor, std::move(op), ex::deferred), std::move(limit));
  else
    return ex::make_parallel_group(asio::co_spawn(executor, as_optional(std::move(op)), ex::deferred),
                                   std::move(limit));
}

}  // namespace detail

// An error of op itself passes through; a result op produced while the timer
// fired still counts.
//
// The limit is a timer's own wait, which ends with an error code when op
// wins, where a sleeping coroutine would cost a frame and a thrown
// exception every time. (Under a ManualTime the limit is its sleep.)
template <class T, class Rep, class Period>
asio::awaitable<T> with_timeout(std::chrono::duration<Rep, Period> limit, asio::awaitable<T> op) {
  namespace ex = asio::experimental;
  const auto steady_limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::steady_timer> timer;
  std::array<std::size_t, 2> order{};
  std::exception_ptr op_error;
  bool timer_fired = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  // The group's outcome: the order, op's error (and value), the limit's error.
  const auto take = [&](auto& outcome) {
    order = std::get<0>(outcome);
    op_error = std::get<1>(outcome);
    if constexpr (!std::is_void_v<T>) value = std::move(std::get<2>(outcome));
    timer_fired = !std::get<std::tuple_size_v<std::decay_t<decltype(outcome)>> - 1>(outcome);
  };
  if (detail::manual_time(executor)) {
    auto sleeping = asio::co_spawn(executor, sleep(steady_limit), ex::deferred);
    auto group = detail::race(executor, std::move(op), std::move(sleeping));
    auto outcome = co_await group.async_wait(ex::wait_for_one(), asio::use_awaitable);
    take(outcome);
  } else {
    timer.emplace(executor, steady_limit);
    auto waiting = timer->async_wait(ex::deferred);
    auto group = detail::race(executor, std::move(op), std::move(waiting));
    auto outcome = co_await group.async_wait(ex::wait_for_one(), asio::use_awaitable);
    take(outcome);
  }
  if (!op_error) {
    if constexpr (std::is_void_v<T>)
      co_return;
    else
      co_return std::move(*value);
  }
  if (order[0] == 1 && timer_fired) throw TimeoutError(limit_ms);
  std::rethrow_exception(op_error);
}

}  // namespace halvane::runtime
