// Model steps: each runs its provider in a task of its own and forwards what
// it streams; the first may move on to the route's fallbacks; the loop runs
// the tool calls between steps.
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "engine/receiver_race.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "store/store.hpp"
#include "tools/tool.hpp"
#include "util/utf8.hpp"
#include "util/text.hpp"

namespace halvane::engine {

namespace {

using InnerPtr = std::shared_ptr<Inner>;
using providers::EventSender;
using types::ChatEvent;

// Forwards a step's events to the turn, keeping its text, calls and token
// counts; false once the turn's receiver is gone. A text that passes what a
// reply keeps ends the step there, with a note the user sees and the store
// keeps; the rest of the stream is not read.
asio::awaitable<bool> forward(runtime::Receiver<ChatEvent>& from, StepOut& out, EventSender& events) {
  for (;;) {
    // Pieces already queued are taken, and passed on where the turn's queue
    // has room, without a coroutine frame each.
    std::optional<ChatEvent> event = from.try_recv();
    if (!event) event = co_await from.recv();
    if (!event) break;
    if (auto* delta = std::get_if<ChatEvent::Delta>(&event->value)) {
      if (delta->text.size() > store::max_message_text - out.text.size()) {
        delta->text.resize(utf8::prefix_bytes(delta->text, store::max_message_text - out.text.size()).size());
        delta->text += store::reply_cut_note;
        out.text += delta->text;
        try {
          co_await events.send(std::move(*event));
        } catch (const runtime::ChannelClosed&) {
          co_return false;
        }
        co_return true;
      }
      out.text += delta->text;
    } else if (const auto* call = event->get<ChatEvent::ToolCall>()) {
      out.calls.push_back(call->call);
    } else if (const auto* done = event->get<ChatEvent::Done>()) {
      out.input_tokens = done->input_tokens;
      out.output_tokens = done->output_tokens;
      continue;
    }
    // Sent here rather than through deliver(): one coroutine frame and one
    // move of the event fewer on the path every streamed piece takes.
    try {
      if (!events.try_send(*event)) co_await events.send(std::move(*event));
    } catch (const runtime::ChannelClosed&) {
      co_return false;
    }
  }
  co_return true;
}

// A provider's own failure stays as it is; a task that ended without a
// result (aborted, dropped, or stopped by something no provider throws) is
// named as such.
std::exception_ptr provider_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const runtime::Aborted&) {
  } catch (const runtime::TaskDropped&) {
  } catch (const Error&) {
    return failure;
  } catch (...) {
  }
  return std::make_exception_ptr(Error("provider task failed: " + error_text(failure)));
}

asio::awaitable<StepRun> step_once(InnerPtr inner, types::ModelRef model, types::ChatRequest request,
                                   EventSender& events) {
  providers::ProviderPtr provider;
  {
    auto registry = co_await inner->registry.read();
    provider = (*registry)->get(model.provider_id);
  }
  if (!provider) throw UnknownProvider(model.provider_id);

  auto queue = runtime::channel<ChatEvent>(step_queue_capacity);
  auto executor = co_await asio::this_coro::executor;
  auto task = runtime::spawn(executor, [provider, id = std::move(model.model), request = std::move(request),
                                        tx = std::move(queue.first)]() mutable -> asio::awaitable<void> {
    co_await provider->chat(std::move(id), std::move(request), std::move(tx));
  });
  // A turn that is cancelled takes its provider (its transfer, its program)
  // down with it.
  runtime::AbortOnDrop stop_provider(task.abort_handle());

  StepRun run;
  std::optional<bool> ended = co_await unless_closed(events, forward(queue.second, run.out, events));
  if (!ended || !*ended) {
    run.out.closed = true;
    queue.second.reset();
    task.abort();
    co_await task.wait_finished();
    stop_provider.release();
    co_return run;
  }
  // A reply cut short leaves the provider sending: without a receiver it
  // stops and ends.
  queue.second.reset();
  try {
    co_await task.join();
  } catch (...) {
    run.error = provider_failure(std::current_exception());
  }
  stop_provider.release();
  co_return run;
}

asio::awaitable<Answered> first_step(InnerPtr inner, types::RouteDecision decision, types::ChatRequest request,
                                     EventSender& events) {
  Engine engine(inner);
  std::vector<types::ModelRef> candidates{decision.chosen};
  candidates.insert(candidates.end(), decision.fallbacks.begin(), decision.fallbacks.end());
  std::exception_ptr last;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const types::ModelRef& candidate = candidates[i];
    std::exception_ptr failure;
    try {
      StepRun run = co_await engine.run_once(candidate, request, events);
      if (!run.error) {
        co_await engine.clear_failure(candidate);
        co_return Answered{std::move(run.out), candidate};
      }
      // The user has seen part of this answer: no other model takes over.
      if (run.out.has_output()) std::rethrow_exception(run.error);
      failure = run.error;
      co_await engine.record_failure(candidate,
                                     std::string(utf8::prefix_chars(error_text(failure), failure_text_chars)));
    } catch (const UnknownProvider&) {
      // The connection went away after routing; that says nothing about the
      // model, so no failure is remembered, but the next candidate may serve.
      failure = std::current_exception();
    }
    last = failure;
    if (i + 1 < candidates.size()) {
      ChatEvent fallback(ChatEvent::Fallback{candidate, candidates[i + 1], error_text(failure)});
      co_await providers::deliver(events, std::move(fallback));
    }
  }
  if (last) std::rethrow_exception(last);
  throw Error("no model available");
}

asio::awaitable<void> step_loop(InnerPtr inner, Turn& turn) {
  Engine engine(inner);
  for (std::size_t n = 1;; ++n) {
    StepOut out;
    if (n == 1) {
      Answered first = co_await engine.run_with_fallback(turn.decision, turn.request, turn.events);
      turn.model = std::move(first.model);
      out = std::move(first.out);
    } else {
      StepRun run = co_await engine.run_once(*turn.model, turn.request, turn.events);
      if (run.error) std::rethrow_exception(run.error);
      out = std::move(run.out);
    }
    turn.input_tokens += out.input_tokens.value_or(0);
    turn.output_tokens += out.output_tokens.value_or(0);
    if (!text::blank(out.text)) turn.steps.emplace_back(types::RunStep::Text{out.text});
    if (out.closed || out.calls.empty()) co_return;
    if (n >= max_model_steps) {
      ChatEvent notice(ChatEvent::Notice{step_limit_notice()});
      co_await providers::deliver(turn.events, std::move(notice));
      co_return;
    }
    turn.request.messages.push_back(types::ChatMessage{types::Role::assistant, out.text, {}, out.calls, std::nullopt});
    for (const types::ToolCall& call : out.calls) {
      std::optional<tools::ToolResult> result = co_await engine.execute_tool(turn, call);
      if (!result) co_return;
      const bool denied = is_denial(result->text, result->is_error);
      ChatEvent shown(ChatEvent::ToolResult{call.id, result->text, result->is_error});
      co_await providers::deliver(turn.events, std::move(shown));
      turn.request.messages.push_back(types::ChatMessage{
          types::Role::tool, tools::clip(result->text, tool_result_bytes), {}, {}, call.id});
      turn.steps.emplace_back(types::RunStep::Tool{call, std::move(result->text), result->is_error, denied});
    }
  }
}

}  // namespace

std::string step_limit_notice() {
  return "Stopped after " + std::to_string(max_model_steps) + " tool steps. Send a message to let it continue.";
}

asio::awaitable<StepRun> Engine::run_once(types::ModelRef model, types::ChatRequest request,
                                          providers::EventSender& events) const {
  return step_once(inner_, std::move(model), std::move(request), events);
}

asio::awaitable<Answered> Engine::run_with_fallback(const types::RouteDecision& decision,
                                                    const types::ChatRequest& request,
                                                    providers::EventSender& events) const {
  return first_step(inner_, decision, request, events);
}

asio::awaitable<void> Engine::run_steps(Turn& turn) const { return step_loop(inner_, turn); }

}  // namespace halvane::engine
