// The chat turn: from the user's message to the stored answer. It stores the
// message, gathers the agent, its tools and the history, compacts it, has
// the router choose, runs the model and tool steps and stores the reply,
// streaming every step as ChatEvent values. Turns on one chat run side by
// side, each on its own snapshot of the messages.
#include <algorithm>
#include <exception>
#include <utility>

#include <asio/this_coro.hpp>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "engine/history.hpp"
#include "engine/prompt.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace halvane::engine {

namespace {

using providers::EventSender;
using types::ChatEvent;

// What the answer of a turn starts from.
struct ReplyPlan {
  std::string chat_id;
  std::optional<types::ModelRef> pinned;
  bool attended = true;
  // A re-run: the reply the new answer takes the place of. It is left out of
  // the history and removed only together with the new answer's insertion.
  std::optional<std::int64_t> replaces;
  bool rerun = false;
};

types::Agent agent_of_chat(store::Store& store, const std::string& chat_id) {
  std::string agent_id = store.chat_agent_id(chat_id);
  return store.agent(agent_id).value_or(types::Agent::default_agent());
}

// Sends and forgets: a receiver that went away is the step loop's to notice.
asio::awaitable<void> tell(EventSender& events, ChatEvent event) {
  co_await providers::deliver(events, std::move(event));
}

asio::awaitable<void> notify(EventSender& events, std::string message) {
  ChatEvent notice(ChatEvent::Notice{std::move(message)});
  co_await tell(events, std::move(notice));
}

asio::awaitable<void> fail_visibly(EventSender& events, std::exception_ptr error) {
  ChatEvent shown(ChatEvent::Error{error_text(error)});
  co_await tell(events, std::move(shown));
}

bool tool_capable(const types::ModelInfo& model) { return model.caps.tools; }

const types::ModelInfo* find_model(const std::vector<types::ModelInfo>& candidates, const types::ModelRef& ref) {
  auto it = std::find_if(candidates.begin(), candidates.end(),
                         [&](const types::ModelInfo& m) { return m.model_ref == ref; });
  return it == candidates.end() ? nullptr : &*it;
}

// The notice that withdraws the offered tools, when no model that may
// answer can use them.
std::optional<std::string> chat_only_notice(const std::vector<types::ModelInfo>& candidates,
                                            const std::optional<types::ModelRef>& pin,
                                            const types::Settings& settings) {
  if (!pin) {
    bool any = std::any_of(candidates.begin(), candidates.end(), [&](const types::ModelInfo& m) {
      return tool_capable(m) && settings.is_enabled(m.model_ref);
    });
    if (any) return std::nullopt;
    return "No enabled model supports tools, so this reply is chat only. Switch on a tool-capable model in "
           "Connections.";
  }
  const types::ModelInfo* pinned = find_model(candidates, *pin);
  if (pinned && !tool_capable(*pinned)) return pinned->display_name + " can't use tools, so this reply is chat only.";
  return std::nullopt;
}

bool tools_usable(const std::vector<types::ModelInfo>& candidates, const std::optional<types::ModelRef>& pin,
                  const types::Settings& settings) {
  if (pin) {
    const types::ModelInfo* pinned = find_model(candidates, *pin);
    return pinned && tool_capable(*pinned);
  }
  return std::any_of(candidates.begin(), candidates.end(), [&](const types::ModelInfo& m) {
    return tool_capable(m) && settings.is_enabled(m.model_ref);
  });
}

// The route as stored: after a fallback it names the model that answered.
types::RouteDecision stored_route(types::RouteDecision decision, const types::ModelRef& answered) {
  if (answered != decision.chosen) {
    decision.reason += " (fell back to " + answered.model + ")";
    decision.chosen = answered;
  }
  return decision;
}

types::ChatMessage reply_message(const std::vector<types::RunStep>& steps) {
  types::ChatMessage message;
  message.role = types::Role::assistant;
  for (const types::RunStep& step : steps) {
    const auto* text = step.text();
    if (!text) continue;
    if (!message.content.empty()) message.content += "\n\n";
    message.content += text->text;
  }
  return message;
}

bool any_tool_step(const std::vector<types::RunStep>& steps) {
  return std::any_of(steps.begin(), steps.end(), [](const types::RunStep& s) { return s.tool() != nullptr; });
}

asio::awaitable<void> answer(Engine engine, ReplyPlan plan, EventSender events) {
  Inner& inner = engine.inner();

  types::Agent agent;
  std::vector<store::StoredMessage> messages;
  {
    auto store = co_await inner.store.lock();
    agent = agent_of_chat(*store, plan.chat_id);
    messages = store->messages(plan.chat_id);
  }
  if (plan.replaces)
    std::erase_if(messages, [&](const store::StoredMessage& m) { return m.id == *plan.replaces; });

  types::Settings settings = co_await engine.settings();
  TurnTools tools = co_await engine.toolbox(agent, settings);
  for (std::string& notice : tools.notices) co_await notify(events, std::move(notice));

  // An agent's own model counts exactly as one the user pinned.
  std::optional<types::ModelRef> pin = plan.pinned ? plan.pinned : agent.model;
  std::shared_ptr<const router::ModelTable> table = co_await engine.routable_table(pin);
  const std::vector<types::ModelInfo>& candidates = table->models();

  std::vector<types::ToolSpec> specs = std::move(tools.specs);
  if (!specs.empty()) {
    if (std::optional<std::string> notice = chat_only_notice(candidates, pin, settings)) {
      specs.clear();
      co_await notify(events, std::move(*notice));
    }
  }
  const bool usable = tools_usable(candidates, pin, settings);

  Compacted history = co_await engine.compact(plan.chat_id, std::move(messages), settings, events);
  if (!history.chunks.empty() && usable) specs.push_back(open_chunk_spec());

  types::ChatRequest request;
  request.messages.reserve(history.messages.size() + 1);
  request.messages.push_back(types::ChatMessage{
      types::Role::system, system_prompt(agent, engine.workspace_of(agent), specs, history.chunks, engine.clock()),
      {}, {}, std::nullopt});
  for (const store::StoredMessage& m : history.messages)
    request.messages.push_back(types::ChatMessage{m.role, history_text(m), m.images, {}, std::nullopt});
  request.tools = std::move(specs);
  request.pinned = pin;

  // The router is built once and shared; no lock guards it.
  std::shared_ptr<const router::Router> router = engine.router();
  types::RouteDecision decision;
  std::exception_ptr routing_failed;
  try {
    decision = co_await router->route(request, *table, settings);
  } catch (...) {
    routing_failed = std::current_exception();
  }
  if (routing_failed) {
    co_await fail_visibly(events, routing_failed);
    std::rethrow_exception(routing_failed);
  }
  // Logged before "routed" goes out, so a turn stopped at any later point
  // still leaves its row for a re-run's override to mark. A store failure
  // ends the turn here, before anything is streamed or stored.
  if (!decision.pinned) {
    auto store = co_await inner.store.lock();
    store->log_route(request.last_user_text(), decision);
  }
  {
    ChatEvent routed(ChatEvent::Routed{decision});
    co_await tell(events, std::move(routed));
  }

  Turn turn;
  turn.chat_id = plan.chat_id;
  turn.agent_id = agent.id;
  turn.stream = "turn-" + std::to_string(++inner.turn_serial);
  turn.toolbox = std::move(tools.toolbox);
  turn.events = events;
  turn.attended = plan.attended;
  turn.decision = decision;
  turn.request = std::move(request);
  std::exception_ptr loop_failed;
  try {
    co_await engine.run_steps(turn);
  } catch (...) {
    loop_failed = std::current_exception();
  }
  // The loop's own copy of the sender goes now, so the stream can close as
  // soon as this turn lets go of its own.
  turn.events.reset();

  // A re-run keeps the earlier answer unless a whole new one takes its place.
  const bool store_reply = !turn.steps.empty() && !(plan.rerun && loop_failed);
  if (store_reply) {
    types::ModelRef answered = turn.model.value_or(decision.chosen);
    types::RouteDecision route = stored_route(decision, answered);
    std::vector<types::RunStep> steps;
    if (any_tool_step(turn.steps)) steps = turn.steps;
    std::exception_ptr store_failed;
    try {
      auto store = co_await inner.store.lock();
      with_context("saving the reply failed", [&] {
        store->add_reply(plan.chat_id, reply_message(turn.steps), answered.key(), route, steps, plan.replaces);
      });
    } catch (...) {
      store_failed = std::current_exception();
    }
    if (store_failed) {
      // The user has watched this answer arrive: say it is not kept rather
      // than let it vanish with the next reload.
      co_await fail_visibly(events, store_failed);
      std::rethrow_exception(store_failed);
    }
  }

  if (loop_failed) {
    co_await fail_visibly(events, loop_failed);
    std::rethrow_exception(loop_failed);
  }
  ChatEvent done(ChatEvent::Done{turn.input_tokens ? std::optional<std::uint32_t>(turn.input_tokens) : std::nullopt,
                                 turn.output_tokens ? std::optional<std::uint32_t>(turn.output_tokens) : std::nullopt});
  co_await tell(events, std::move(done));
}

// Stores the user message and names a new chat.
asio::awaitable<void> store_user_message(Inner& inner, const std::string& chat_id, std::string text,
                                         std::vector<std::string> images) {
  auto store = co_await inner.store.lock();
  // The message and the new chat's title reach the disk in one write.
  store->batch([&] {
    const bool first = !store->has_messages(chat_id);
    std::string title = first ? title_from(text) : std::string();
    store->add_message(chat_id,
                       types::ChatMessage{types::Role::user, std::move(text), std::move(images), {}, std::nullopt},
                       std::nullopt, std::nullopt);
    if (first && store->chat_title(chat_id) == "New task") store->rename_chat(chat_id, title);
  });
}

}  // namespace

asio::awaitable<types::Agent> Engine::chat_agent(std::string chat_id) const {
  auto store = co_await inner_->store.lock();
  co_return agent_of_chat(*store, chat_id);
}

asio::awaitable<void> Engine::send(std::string chat_id, std::string text, std::vector<std::string> images,
                                   std::vector<Attachment> attachments, std::optional<types::ModelRef> pinned,
                                   EventSender events) const {
  types::Agent agent = co_await chat_agent(chat_id);
  // Also for a message without files: the uploads folder is where the
  // agent's tools expect to find them. Decoding and writing a large file
  // would stall every stream on the loop, so it runs on the blocking pool.
  Engine self = *this;
  auto save = [self, agent = std::move(agent), files = std::move(attachments)] {
    return self.save_attachments(agent, files);
  };
  text += co_await runtime::blocking(std::move(save));
  co_await post(std::move(chat_id), std::move(text), std::move(images), std::move(pinned), std::move(events), true);
}

asio::awaitable<void> Engine::post(std::string chat_id, std::string text, std::vector<std::string> images,
                                   std::optional<types::ModelRef> pinned, EventSender events, bool attended) const {
  co_await store_user_message(*inner_, chat_id, std::move(text), std::move(images));
  ReplyPlan plan{std::move(chat_id), std::move(pinned), attended, std::nullopt, false};
  co_await answer(*this, std::move(plan), std::move(events));
}

asio::awaitable<void> Engine::reply(std::string chat_id, std::optional<types::ModelRef> pinned, EventSender events,
                                    bool attended) const {
  ReplyPlan plan{std::move(chat_id), std::move(pinned), attended, std::nullopt, false};
  co_await answer(*this, std::move(plan), std::move(events));
}

asio::awaitable<void> Engine::rerun(std::string chat_id, types::ModelRef model, EventSender events) const {
  std::optional<std::int64_t> replaces;
  {
    auto store = co_await inner_->store.lock();
    std::vector<store::StoredMessage> history = store->messages(chat_id);
    if (!history.empty() && history.back().role == types::Role::assistant) replaces = history.back().id;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      if (it->role != types::Role::user) continue;
      // The model is pinned, so this turn logs no routing of its own; the
      // earlier routing of the prompt learns of the user's choice instead.
      store->log_override(it->content, model.key());
      break;
    }
  }
  // No lock holds the chat meanwhile: the reply is replaced only if it is
  // still there when the new one is stored (the store refuses otherwise), so
  // two re-runs of one reply never both keep their answer.
  ReplyPlan plan{std::move(chat_id), std::move(model), true, replaces, true};
  co_await answer(*this, std::move(plan), std::move(events));
}

}  // namespace halvane::engine
