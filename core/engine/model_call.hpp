#pragma once
// One model request whose answer only matters as text: the decision's chosen
// model first, then each fallback while a model fails before it has streamed
// anything, with the failure memory kept as for chat turns. Nothing of it is
// shown anywhere; the events are read and dropped.
#include <string>

#include <asio/awaitable.hpp>

#include "types/chat.hpp"
#include "types/route.hpp"

namespace halvane::engine {

class Engine;

// Every "delta" of the answering model, in order (tool calls are ignored).
// Throws "unknown provider <id>" at once for a connection that is gone, the
// provider's error once it has streamed part of an answer, and the last
// model's error when every model failed.
asio::awaitable<std::string> collect_text(Engine engine, types::RouteDecision decision, types::ChatRequest request);

}  // namespace halvane::engine
