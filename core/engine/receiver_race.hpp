#pragma once
// Waits that give up as soon as the turn's receiver is gone, so a user who
// leaves never leaves a step or a question waiting behind them.
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "providers/provider.hpp"
#include "runtime/timeout.hpp"

namespace halvane::engine {

// op's result, or nothing when the receiver of `events` went away first (op
// is then cancelled and has wound down). op's own failure passes through.
template <class T>
asio::awaitable<std::optional<T>> unless_closed(providers::EventSender& events, asio::awaitable<T> op) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  auto group = ex::make_parallel_group(
      asio::co_spawn(executor, runtime::detail::as_optional(std::move(op)), ex::deferred),
      asio::co_spawn(executor, events.closed(), ex::deferred));
  auto [order, op_error, value, closed_error] = co_await group.async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1 && !closed_error) co_return std::nullopt;
  if (op_error) std::rethrow_exception(op_error);
  co_return std::move(*value);
}

}  // namespace halvane::engine
