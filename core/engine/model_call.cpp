#include "engine/model_call.hpp"

#include <optional>
#include <utility>

#include <asio/this_coro.hpp>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace halvane::engine {
namespace {

constexpr std::size_t kQueueCapacity = 512;

asio::awaitable<void> discard(runtime::Receiver<types::ChatEvent> events) {
  // g++ 12: the value the loop only tests has to live in a variable.
  for (;;) {
    std::optional<types::ChatEvent> event = co_await events.recv();
    if (!event) co_return;
  }
}

}  // namespace

asio::awaitable<std::string> collect_text(Engine engine, types::RouteDecision decision, types::ChatRequest request) {
  auto [tx, rx] = runtime::channel<types::ChatEvent>(kQueueCapacity);
  auto executor = co_await asio::this_coro::executor;
  // The summary's own queue, read and dropped, so nothing of it reaches the
  // chat's stream; a summary dropped with its turn ends its reader too.
  runtime::Task<void> drain = runtime::spawn(executor, discard(std::move(rx)));
  runtime::AbortOnDrop stop_drain(drain.abort_handle());
  // The turn's own first step: the same candidates, the same failure memory.
  Answered answered = co_await engine.run_with_fallback(decision, request, tx);
  co_return std::move(answered.out.text);
}

}  // namespace halvane::engine
