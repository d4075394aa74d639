#pragma once
// with_timeout(limit, op): op's result, or TimeoutError ("timed out after
// 250 ms") once `limit` has passed. The time-out cancels op and waits for it
// to wind down, so nothing of it runs on afterwards; an op that ignores
// cancellation (a blocking job) delays the time-out until it ends.
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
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
}  // namespace detail

// An error of op itself passes through; a result op produced while the timer
// fired still counts.
template <class T, class Rep, class Period>
asio::awaitable<T> with_timeout(std::chrono::duration<Rep, Period> limit, asio::awaitable<T> op) {
  namespace ex = asio::experimental;
  const auto steady_limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto executor = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto group = ex::make_parallel_group(asio::co_spawn(executor, std::move(op), ex::deferred),
                                         asio::co_spawn(executor, sleep(steady_limit), ex::deferred));
    auto [order, op_error, timer_error] = co_await group.async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (!op_error) co_return;
    if (order[0] == 1 && !timer_error) throw TimeoutError(limit_ms);
    std::rethrow_exception(op_error);
  } else {
    auto group = ex::make_parallel_group(
        asio::co_spawn(executor, detail::as_optional(std::move(op)), ex::deferred),
        asio::co_spawn(executor, sleep(steady_limit), ex::deferred));
    auto [order, op_error, value, timer_error] =
        co_await group.async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (!op_error) co_return std::move(*value);
    if (order[0] == 1 && !timer_error) throw TimeoutError(limit_ms);
    std::rethrow_exception(op_error);
  }
}

}  // namespace halvane::runtime
