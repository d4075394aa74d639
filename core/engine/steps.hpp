#pragma once
// The model half of a chat turn: one streamed model step, the first step with
// its fallbacks, and the loop of steps and tool calls, with the state a turn
// lends that loop.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "providers/provider.hpp"
#include "tools/toolbox.hpp"
#include "types/chat.hpp"
#include "types/model.hpp"
#include "types/route.hpp"
#include "util/error.hpp"

namespace halvane::engine {

// At most this many model steps per turn; the last one's tool calls are not run.
inline constexpr std::size_t max_model_steps = 30;
// Events buffered between a provider task and its step.
inline constexpr std::size_t step_queue_capacity = 512;
// Characters of error text a failure entry keeps.
inline constexpr std::size_t failure_text_chars = 300;
// Bytes of a tool result the model gets back; the event and the stored step
// carry all of it.
inline constexpr std::size_t tool_result_bytes = 24000;

// A model whose connection is not in the registry.
class UnknownProvider : public Error {
 public:
  explicit UnknownProvider(const std::string& connection_id) : Error("unknown provider " + connection_id) {}
};

// The note sent when a turn reaches max_model_steps.
std::string step_limit_notice();

// What one model step streamed.
struct StepOut {
  std::string text;                    // every "delta", in order
  std::vector<types::ToolCall> calls;  // every "tool_call", in order
  std::optional<std::uint32_t> input_tokens;   // of the last "done"
  std::optional<std::uint32_t> output_tokens;
  // The turn's receiver went away during the step; the provider was stopped.
  bool closed = false;

  bool has_output() const { return !text.empty() || !calls.empty(); }
};

// A step that reached its provider: what it streamed, and the provider's
// failure, if any (a step may fail after streaming part of its answer).
struct StepRun {
  StepOut out;
  std::exception_ptr error;
};

// The first step of a turn: what it streamed and the model that answered.
struct Answered {
  StepOut out;
  types::ModelRef model;
};

// What a turn lends its step loop and tool calls for the whole run. The turn
// fills the first group; the loop updates the second.
struct Turn {
  std::string chat_id;
  std::string agent_id;
  // The name whoever owns the turn's receiver knows it by; approvals are
  // filed and answered under it together with the call id.
  std::string stream;
  tools::Toolbox toolbox;
  providers::EventSender events;
  // False for routine runs: nobody is there to approve a call.
  bool attended = true;
  types::RouteDecision decision;
  // Its messages grow by each tool-using step; its tools are the ones
  // offered, and only those can run.
  types::ChatRequest request;

  // The model that answered the first step.
  std::optional<types::ModelRef> model;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::vector<types::RunStep> steps;
};

}  // namespace halvane::engine
