#pragma once
// One model request whose answer only matters as text, run by the chat
// turn's own first step (Engine::run_with_fallback) over a private queue:
// nothing of it is shown anywhere; the events are read and dropped.
#include <string>

#include <asio/awaitable.hpp>

#include "types/chat.hpp"
#include "types/route.hpp"

namespace halvane::engine {

class Engine;

// Every "delta" of the answering model, in order (tool calls are ignored).
// Throws as the first step of a turn does: the provider's error once it has
// streamed part of an answer, the last model's error when every model failed.
asio::awaitable<std::string> collect_text(Engine engine, types::RouteDecision decision, types::ChatRequest request);

}  // namespace halvane::engine
