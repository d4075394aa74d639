#pragma once
// Drives provider operations to completion from plain test code.
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "providers/provider.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "testing/error_of.hpp"
#include "types/chat.hpp"
#include "types/event.hpp"
#include "util/error.hpp"

namespace halvane::testing {

// One runtime for the whole test program: it outlives every fake server, so
// a transfer thread still handing over a last chunk when a test ends never
// meets a runtime that is already gone.
inline runtime::Runtime& test_runtime() {
  static runtime::Runtime rt;
  return rt;
}

template <class F>
auto run(F f) {
  return test_runtime().block_on(std::move(f));
}

// The error text of running f's coroutine to its end, or "no error".
template <class F>
std::string run_error_of(F f) {
  return error_of([&f] { run(std::move(f)); });
}

inline types::ChatMessage message(types::Role role, std::string content) {
  return {role, std::move(content), {}, {}, std::nullopt};
}

// A request of one user message, "hi".
inline types::ChatRequest hello() {
  types::ChatRequest r;
  r.messages = {message(types::Role::user, "hi")};
  return r;
}

struct ChatResult {
  std::vector<types::ChatEvent> events;
  std::string error;  // empty on success
};

// Runs one chat and collects every event it sends; ends only once the
// provider has let go of its sender.
inline ChatResult chat(std::shared_ptr<const providers::Provider> provider, types::ChatRequest request = hello(),
                       std::string model = "m") {
  return run([provider, request = std::move(request), model = std::move(model)]() -> asio::awaitable<ChatResult> {
    auto [tx, rx] = runtime::channel<types::ChatEvent>(512);
    auto executor = co_await asio::this_coro::executor;
    auto task = runtime::spawn(executor, provider->chat(model, request, std::move(tx)));
    ChatResult out;
    while (auto e = co_await rx.recv()) out.events.push_back(std::move(*e));
    try {
      co_await task.join();
    } catch (const std::exception& e) {
      out.error = error_text(e);
    }
    co_return out;
  });
}

}  // namespace halvane::testing
