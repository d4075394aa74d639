// Tool calls of a turn: whether a call may run, asking the user when it
// needs approval, and the engine's own tools (open_chunk and the routine
// tools).
#include "engine/approvals.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/error.hpp>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "engine/receiver_race.hpp"
#include "engine/routine_records.hpp"
#include "engine/schedule.hpp"
#include "engine/transcript.hpp"
#include "tools/approval.hpp"
#include "util/text.hpp"

namespace halvane::engine {

namespace {

using InnerPtr = std::shared_ptr<Inner>;
using tools::ToolResult;
using types::ChatEvent;

// Decides whether a tool call may run, then runs it. A call is checked against the tools the turn
// offered and against the approval mode; if the user must agree, the turn files an entry in the
// shared approvals table and waits on its channel. The engine's approve functions, called from
// outside the turn, take that entry out and send the answer, which wakes the turn as one of these
// outcomes. An agreed call goes to the chunk reader, the routine tools or the turn's toolbox.
// Refusals and tool failures come back as error results the model can read, while an empty result
// means the turn's receiver has gone.
enum class Asked { gone, allow, always, deny, taken };

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool offered(const std::vector<types::ToolSpec>& specs, const std::string& name) {
  return std::any_of(specs.begin(), specs.end(), [&](const types::ToolSpec& s) { return s.name == name; });
}

// Finds and erases in one step under the table's lock, so an entry goes to a single taker. With a
// serial, the entry is taken only if it is still the same question: if question 5 was answered and
// the same key was filed again as 6, a late withdrawal of 5 leaves 6 in place. Without a serial,
// whatever waits under the key is taken.
std::optional<PendingApproval> take_entry(Inner& inner, const ApprovalKey& key, std::optional<std::uint64_t> serial) {
  return inner.approvals.with([&](PendingApprovals& table) -> std::optional<PendingApproval> {
    auto it = table.entries.find(key);
    if (it == table.entries.end() || (serial && it->second.serial != *serial)) return std::nullopt;
    std::optional<PendingApproval> entry(std::move(it->second));
    table.entries.erase(it);
    return entry;
  });
}

// Files the question, tells the turn's receiver and waits for the answer or
// for the receiver to go. However the wait ends (answer, receiver gone, the
// turn cancelled) the question is withdrawn.
asio::awaitable<Asked> ask_user(InnerPtr inner, Turn& turn, const std::string& call_id) {
  auto channel = runtime::oneshot<Approval>();
  ApprovalKey key{turn.stream, call_id};
  std::optional<std::uint64_t> serial = inner->approvals.with([&](PendingApprovals& table) {
    std::optional<std::uint64_t> filed;
    // A second question under a waiting key is refused rather than overwritten, since replacing
    // the entry would drop the first waiter's sender.
    if (table.entries.contains(key)) return filed;
    filed = table.next_serial++;
    table.entries.emplace(key, PendingApproval{*filed, std::move(channel.first)});
    return filed;
  });
  if (!serial) co_return Asked::taken;
  // The destructor also runs when the coroutine is destroyed while suspended. It holds references
  // to inner and key, so it must be declared after them to be destroyed first. After an answer the
  // entry is already gone and the withdrawal does nothing.
  struct Withdraw {
    Inner& inner;
    const ApprovalKey& key;
    std::uint64_t serial;
    ~Withdraw() { take_entry(inner, key, serial); }
  } withdraw{*inner, key, *serial};

  ChatEvent question(ChatEvent::ToolApproval{call_id});
  // The entry is filed before the event goes out, so an answer sent the moment the user sees the
  // question finds it.
  if (!co_await providers::deliver(turn.events, std::move(question))) co_return Asked::gone;
  // Two layers of optional: the outer one is empty when the receiver closed first, the inner one
  // when the channel ended without an answer. The latter counts as a refusal, so a call never runs
  // without an explicit yes.
  std::optional<std::optional<Approval>> answer = co_await unless_closed(turn.events, channel.second.recv());
  if (!answer) co_return Asked::gone;
  if (!*answer) co_return Asked::deny;
  switch (**answer) {
    case Approval::allow:
      co_return Asked::allow;
    case Approval::always:
      co_return Asked::always;
    case Approval::deny:
      break;
  }
  co_return Asked::deny;
}

// Reads the agent afresh under the store lock instead of saving the caller's copy, which may have
// gone stale while the user was deciding. If the agent is not in the store nothing is written, and
// the answer then holds for this call alone.
asio::awaitable<void> always_allow(InnerPtr inner, std::string agent_id, std::string tool_name) {
  auto store = co_await inner->store.lock();
  try {
    std::optional<types::Agent> agent = store->agent(agent_id);
    if (agent && !contains(agent->auto_approve, tool_name)) {
      agent->auto_approve.push_back(tool_name);
      store->put_agent(*agent);
    }
  } catch (const std::exception&) {
    // The call still runs; the next one asks again.
  }
}

bool is_cancellation(const std::system_error& e) { return e.code() == asio::error::operation_aborted; }

asio::awaitable<std::optional<ToolResult>> execute(InnerPtr inner, Turn& turn, types::ToolCall call) {
  Engine engine(inner);
  // A model may name a tool it was not offered (a chat-only turn, a group
  // the agent lacks); such a call never reaches anything.
  if (!offered(turn.request.tools, call.name)) co_return ToolResult::error("unknown tool " + call.name);

  // Stays in use when the agent is not stored or cannot be read.
  types::Agent agent = types::Agent::default_agent();
  std::optional<types::ApprovalMode> mode;
  {
    // The lock ends with this block. The user may take long to answer, and always_allow and the
    // engine's own tools lock the store again later.
    auto store = co_await inner->store.lock();
    try {
      if (auto stored = store->agent(turn.agent_id)) agent = std::move(*stored);
    } catch (const std::exception&) {
    }
    try {
      mode = store->chat_approval_mode(turn.chat_id);
    } catch (const std::exception&) {
    }
  }
  // The chat's own mode wins; the general setting is the fallback when the chat has none or
  // reading it failed.
  if (!mode) mode = (co_await engine.settings_snapshot())->approval_mode;

  if (tools::needs_approval(*mode, call.name) && !contains(agent.auto_approve, call.name)) {
    // With nobody there to answer, waiting would hang the run, so the model is told at once.
    if (!turn.attended) co_return ToolResult::error(unattended_text(call.name));
    switch (co_await ask_user(inner, turn, call.id)) {
      case Asked::gone:
        co_return std::nullopt;
      case Asked::taken:
        co_return ToolResult::error(std::string(not_run_prefix) +
                                    ": another call with this id is already waiting for the user's answer.");
      case Asked::deny:
        co_return ToolResult::error(declined_text());
      case Asked::always:
        co_await always_allow(inner, agent.id, call.name);
        break;
      case Asked::allow:
        break;
    }
  }

  // The engine's own tools are matched after the approval step, so they are subject to it like the
  // toolbox's.
  if (call.name == "open_chunk") co_return co_await engine.open_chunk(turn.chat_id, std::move(call));
  if (call.name == "list_routines" || call.name == "create_routine")
    co_return co_await engine.routine_tool(std::move(agent), std::move(call));
  try {
    co_return co_await turn.toolbox.call(call.name, std::move(call.input));
  } catch (const std::system_error& e) {
    // A cancellation must go on up to stop the turn; as an error result it would look like an
    // ordinary tool failure. This handler has to precede the one for std::exception, which would
    // catch it too.
    if (is_cancellation(e)) throw;
    co_return ToolResult::error(error_text(e));
  } catch (const std::exception& e) {
    co_return ToolResult::error(error_text(e));
  }
}

// A whole number from 0 up: a JSON integer, or a string of digits with an
// optional "+" and surrounding white space.
std::optional<std::uint64_t> chunk_number(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("chunk");
  if (it == args.end()) return std::nullopt;
  // Tested before is_number_integer, which is also true for unsigned values; reading through int64
  // would spoil numbers above its maximum.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto value = it->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
  if (!it->is_string()) return std::nullopt;
  std::string_view text = text::trim(it->get_ref<const std::string&>());
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The digit check rejects what remains of "+-3" or "2.5", and a lone "+" is empty by now. " +12
  // " arrives here as "12".
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one past the largest value and is
  // refused, not wrapped.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

asio::awaitable<ToolResult> read_chunk(InnerPtr inner, std::string chat_id, types::ToolCall call) {
  std::optional<std::uint64_t> number = chunk_number(call.input);
  if (!number) co_return ToolResult::error(R"(pass the chunk number, e.g. {"chunk": 2})");
  // Held to the end, so the chunk list and the messages come from the same state of the store.
  auto store = co_await inner->store.lock();
  try {
    std::vector<store::Chunk> chunks = store->chunks(chat_id);
    auto chunk = std::find_if(chunks.begin(), chunks.end(), [&](const store::Chunk& c) { return c.seq == *number; });
    if (chunk == chunks.end())
      co_return ToolResult::error("there is no chunk " + std::to_string(*number) + "; chunks are numbered 1 to " +
                                  std::to_string(chunks.size()));
    std::vector<store::StoredMessage> messages = store->messages(chat_id);
    // Points into messages, which must stay alive and unchanged until the transcript is built.
    std::vector<const store::StoredMessage*> kept;
    for (const auto& m : messages)
      if (m.id >= chunk->first_msg && m.id <= chunk->last_msg) kept.push_back(&m);
    std::string text = transcript(kept);
    co_return ToolResult::ok("Chunk " + std::to_string(chunk->seq) + " (" + chunk->title + "), " +
                             std::to_string(kept.size()) + " messages in full:\n\n" + text);
  } catch (const std::exception& e) {
    co_return ToolResult::error(error_text(e));
  }
}

asio::awaitable<ToolResult> list_routines(InnerPtr inner, types::Agent agent) {
  std::vector<types::Routine> list;
  {
    auto store = co_await inner->store.lock();
    try {
      list = store->routines(agent.id);
    } catch (const std::exception& e) {
      co_return ToolResult::error(error_text(e));
    }
  }
  if (list.empty()) co_return ToolResult::ok("No routines yet.");
  std::string text;
  for (const auto& routine : list) {
    if (!text.empty()) text += '\n';
    text += routines::list_line(routine);
  }
  co_return ToolResult::ok(std::move(text));
}

asio::awaitable<ToolResult> create_routine(InnerPtr inner, types::Agent agent, nlohmann::json args) {
  types::Routine routine;
  try {
    // A missing schedule, or arguments that are not an object, is passed on as null, leaving the
    // verdict to deserialize. This step has its own try block so its errors carry the "invalid
    // schedule" prefix.
    const nlohmann::json schedule =
        args.is_object() && args.contains("schedule") ? args.at("schedule") : nlohmann::json(nullptr);
    routine.schedule = types::Schedule::deserialize(schedule);
  } catch (const std::exception& e) {
    co_return ToolResult::error("invalid schedule: " + error_text(e));
  }
  try {
    routine.name = std::string(tools::arg_str(args, "name"));
    routine.prompt = std::string(tools::arg_str(args, "prompt"));
  } catch (const std::exception& e) {
    co_return ToolResult::error(error_text(e));
  }
  // The owner comes from the turn's agent, not from the model's arguments, so a model cannot name
  // another agent here.
  routine.agent_id = agent.id;
  routine.enabled = true;
  types::Routine saved;
  {
    auto store = co_await inner->store.lock();
    try {
      saved = routines::save(*store, std::move(routine), *inner->clock);
    } catch (const std::exception& e) {
      co_return ToolResult::error(error_text(e));
    }
  }
  // Built from the record that save returned, so the model hears what was stored.
  co_return ToolResult::ok("Scheduled \"" + saved.name + "\": " + routines::describe(saved.schedule) + ".");
}

// A coroutine just so that routine_tool, which is not one, has an awaitable to return for this
// case too.
asio::awaitable<ToolResult> unknown_routine_tool(std::string name) {
  co_return ToolResult::error("unknown tool " + name);
}

}  // namespace

std::string unattended_text(std::string_view tool_name) {
  return std::string(not_run_prefix) +
         ": this action needs the user's approval and this run is unattended (a routine). Do what you can without "
         "it and tell the user what needs their go-ahead, or ask them to always allow `" +
         std::string(tool_name) + "` for you.";
}

std::string declined_text() { return std::string(not_run_prefix) + ": the user declined to run this."; }

// The shared prefix is the only mark of a call that was held back, so texts for such calls must
// begin with it; the duplicate-id refusal counts as well. The error flag keeps out a successful
// tool whose output happens to start the same way.
bool is_denial(const std::string& text, bool is_error) { return is_error && text.starts_with(not_run_prefix); }

// The name must match the one execute compares with. The schema asks for an integer, though
// chunk_number also takes digits in a string.
types::ToolSpec open_chunk_spec() {
  nlohmann::json schema = {
      {"type", "object"},
      {"properties", {{"chunk", {{"type", "integer"}, {"description", "Chunk number"}}}}},
      {"required", nlohmann::json::array({"chunk"})},
  };
  return {"open_chunk",
          "Read a compressed chunk of this conversation in full. Earlier messages are summarised in your "
          "instructions as numbered chunks; open one when you need its exact details.",
          std::move(schema)};
}

// The turn is held by reference, so it must outlive the awaited call.
asio::awaitable<std::optional<ToolResult>> Engine::execute_tool(Turn& turn, types::ToolCall call) const {
  return execute(inner_, turn, std::move(call));
}

void Engine::approve(std::string_view stream, std::string_view call_id, Approval answer) const {
  std::optional<PendingApproval> entry =
      take_entry(*inner_, ApprovalKey{std::string(stream), std::string(call_id)}, std::nullopt);
  // Also reached by a second answer to the same question, since the first one removed the entry.
  if (!entry) throw Error("this approval is no longer pending");
  entry->answer.send(answer);
}

void Engine::approve_call(std::string_view call_id, Approval answer) const {
  // The UI names only the call. Two turns that wait on the same id could
  // take each other's answer, so such an answer is refused rather than guessed.
  bool ambiguous = false;
  std::optional<PendingApproval> entry = inner_->approvals.with([&](PendingApprovals& table) {
    std::optional<PendingApproval> found;
    // The end iterator stands for "no match so far". The table is keyed by stream and call id
    // together, so finding a call id alone takes a scan.
    auto match = table.entries.end();
    for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
      if (it->first.call_id != call_id) continue;
      if (match != table.entries.end()) {
        ambiguous = true;
        // Returns before anything is erased: if streams A and B both wait on call 7, both
        // questions stay open and can still be answered through approve.
        return found;
      }
      match = it;
    }
    if (match != table.entries.end()) {
      found.emplace(std::move(match->second));
      table.entries.erase(match);
    }
    return found;
  });
  if (ambiguous) throw Error("more than one chat waits on the tool call " + std::string(call_id) + "; answer it there");
  if (!entry) throw Error("this approval is no longer pending");
  // Sent after the table's lock is released, so the woken turn can withdraw its question without
  // meeting a lock held here.
  entry->answer.send(answer);
}

std::size_t Engine::pending_approvals() const {
  return inner_->approvals.with([](PendingApprovals& table) { return table.entries.size(); });
}

asio::awaitable<ToolResult> Engine::open_chunk(std::string chat_id, types::ToolCall call) const {
  return read_chunk(inner_, std::move(chat_id), std::move(call));
}

// Hands the inner coroutine's awaitable straight back. The arguments are moved into that
// coroutine's own parameters, so nothing refers to this function's locals once it returns.
asio::awaitable<ToolResult> Engine::routine_tool(types::Agent agent, types::ToolCall call) const {
  if (call.name == "list_routines") return list_routines(inner_, std::move(agent));
  if (call.name == "create_routine") return create_routine(inner_, std::move(agent), std::move(call.input));
  return unknown_routine_tool(std::move(call.name));
}

}  // namespace halvane::engine
