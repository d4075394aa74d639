#include "engine/model_call.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "engine/engine.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace halvane::engine {
namespace {

constexpr std::size_t kQueueCapacity = 512;
constexpr std::size_t kFailureChars = 300;

struct Attempt {
  std::string text;
  bool output = false;  // text or a tool call arrived
  std::optional<std::string> error;
};

asio::awaitable<providers::ProviderPtr> provider_of(Engine engine, std::string id) {
  auto registry = co_await engine.inner().registry.read();
  co_return (*registry)->get(id);
}

asio::awaitable<Attempt> attempt(providers::ProviderPtr provider, std::string model, types::ChatRequest request) {
  auto [tx, rx] = runtime::channel<types::ChatEvent>(kQueueCapacity);
  auto executor = co_await asio::this_coro::executor;
  auto body = [provider, model = std::move(model), request = std::move(request), tx = std::move(tx)]() mutable {
    return provider->chat(std::move(model), std::move(request), std::move(tx));
  };
  runtime::Task<void> task = runtime::spawn(executor, std::move(body));
  // A summary dropped with its turn takes its provider down with it.
  runtime::AbortOnDrop stop(task.abort_handle());
  Attempt out;
  while (std::optional<types::ChatEvent> event = co_await rx.recv()) {
    if (const auto* delta = event->get<types::ChatEvent::Delta>()) {
      out.text += delta->text;
      if (!delta->text.empty()) out.output = true;
    } else if (event->is<types::ChatEvent::ToolCall>()) {
      out.output = true;
    }
  }
  try {
    co_await task.join();
  } catch (const Error& e) {
    out.error = error_text(e);
  } catch (const std::exception& e) {
    out.error = "provider task failed: " + error_text(e);
  }
  stop.release();
  co_return out;
}

}  // namespace

asio::awaitable<std::string> collect_text(Engine engine, types::RouteDecision decision, types::ChatRequest request) {
  std::vector<types::ModelRef> candidates{decision.chosen};
  candidates.insert(candidates.end(), decision.fallbacks.begin(), decision.fallbacks.end());
  std::optional<std::string> last_error;
  for (const types::ModelRef& model : candidates) {
    providers::ProviderPtr provider = co_await provider_of(engine, model.provider_id);
    if (!provider) throw Error("unknown provider " + model.provider_id);
    Attempt got = co_await attempt(provider, model.model, request);
    if (!got.error) {
      co_await engine.clear_failure(model);
      co_return std::move(got.text);
    }
    if (got.output) throw Error(*got.error);
    std::string kept(utf8::prefix_chars(*got.error, kFailureChars));
    co_await engine.record_failure(model, std::move(kept));
    last_error = std::move(got.error);
  }
  throw Error(last_error ? *last_error : std::string("no model available"));
}

}  // namespace halvane::engine
