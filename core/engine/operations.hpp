#pragma once
// The engine operations the desktop shell calls, one per command that
// reaches the engine. Free functions over an Engine handle, so each stays
// beside the records it reads; every one is asynchronous and fails with an
// Error whose error_text() the shell hands to the UI unchanged.
//
// The chat turn, tool approvals, the plugin test and routine runs are
// built elsewhere. The shell reaches them through
// `Pending`, a set of operations that the application fills in where it
// builds its state; an operation left empty fails with
// "<name> is not available in this build".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/workspace.hpp"
#include "runtime/channel.hpp"
#include "store/store.hpp"
#include "tools/mcp/plugin_config.hpp"
#include "types/agent.hpp"
#include "types/chat.hpp"
#include "types/event.hpp"
#include "types/model.hpp"
#include "types/route.hpp"
#include "types/routine.hpp"
#include "types/settings.hpp"
#include "util/record.hpp"

namespace halvane::engine::ops {

using EventSender = runtime::Sender<types::ChatEvent>;

// The user's answer to a tool call that waits for approval.
enum class Approval { allow, always, deny };

// The plugin record is the MCP client's own: its environment values never
// reach the database or the UI, whose copies hold empty values.
using tools::PluginConfig;

// What one message of `send` carries.
struct Message {
  std::string chat_id;
  std::string content;
  std::vector<std::string> images;
  std::vector<Attachment> files;
  std::optional<types::ModelRef> pinned;
};

// The turn's own request to the engine once the shell's steps are done.
struct PostRequest {
  std::string chat_id;
  std::string content;  // with the attachments' text appended
  std::vector<std::string> images;
  std::optional<types::ModelRef> pinned;
  bool attended = true;
};

// Operations of work that is not part of this library.
struct Pending {
  std::function<asio::awaitable<void>(Engine, PostRequest, EventSender)> post;
  // Answers the chat's stored messages.
  std::function<asio::awaitable<void>(Engine, std::string chat_id, types::ModelRef pinned, bool attended,
                                      EventSender)>
      reply;
  // Answers the last user message again on the model; the earlier reply
  // goes only when the new one is stored.
  std::function<asio::awaitable<void>(Engine, std::string chat_id, types::ModelRef model, EventSender)> rerun;
  std::function<asio::awaitable<void>(Engine, std::string call_id, Approval)> approve;
  // Starts the plugin afresh and lists its tools; "plugin not found or
  // switched off" when no switched-on plugin has the id.
  std::function<asio::awaitable<std::vector<types::ToolSpec>>(Engine, std::string id)> test_plugin;
  // The unattended run of a routine whose chat exists.
  std::function<asio::awaitable<void>(Engine, types::Routine)> execute_routine;
};

// Throws "<name> is not available in this build" when `f` is empty.
void require(const auto& f, std::string_view name) {
  if (!f) throw Error(std::string(name) + " is not available in this build");
}

// --- chats -------------------------------------------------------------------

asio::awaitable<std::string> new_chat(Engine engine, std::optional<std::string> agent_id);
asio::awaitable<std::vector<store::ChatSummary>> chats(Engine engine);
asio::awaitable<std::vector<store::StoredMessage>> messages(Engine engine, std::string chat_id);
asio::awaitable<std::vector<store::Chunk>> chunks(Engine engine, std::string chat_id);
asio::awaitable<void> rename_chat(Engine engine, std::string chat_id, std::string title);
asio::awaitable<void> delete_chat(Engine engine, std::string chat_id);
asio::awaitable<void> set_chat_approval_mode(Engine engine, std::string chat_id,
                                             std::optional<types::ApprovalMode> mode);
asio::awaitable<types::RouteDecision> preview_route(Engine engine, std::string text);

// --- chat turns -----------------------------------------------------------------

// Saves the attachments into the agent's uploads folder and posts the turn.
asio::awaitable<void> send(Engine engine, const Pending& pending, Message message, EventSender events);
// Answers the chat's latest user prompt again on `model`, recording the
// override on its routing row; the new reply replaces the newest one.
asio::awaitable<void> rerun(Engine engine, const Pending& pending, std::string chat_id, types::ModelRef model,
                            EventSender events);

// --- agents and workspace files ---------------------------------------------

asio::awaitable<std::vector<types::Agent>> agents(Engine engine);
asio::awaitable<types::Agent> save_agent(Engine engine, types::Agent agent);
asio::awaitable<void> delete_agent(Engine engine, std::string id);
// The path resolved inside the agent's workspace folder (created when
// missing); "unknown agent" when no agent has the id.
asio::awaitable<std::filesystem::path> workspace_path(Engine engine, std::string agent_id, std::string path);

struct WorkspaceFile {
  std::string name;
  std::string bytes;
  nlohmann::ordered_json to_json() const;  // {"name", "data": Base64}
};
// Files larger than this are refused rather than held in memory whole.
inline constexpr std::uintmax_t workspace_file_limit = 256u << 20;
asio::awaitable<WorkspaceFile> workspace_file(Engine engine, std::string agent_id, std::string path);

// --- routines ------------------------------------------------------------------

asio::awaitable<std::vector<types::Routine>> routines(Engine engine, std::optional<std::string> agent_id);
asio::awaitable<types::Routine> save_routine(Engine engine, types::Routine routine);
asio::awaitable<void> delete_routine(Engine engine, std::string id);
// The routine's chat, created (titled with the routine's name) when missing.
asio::awaitable<std::string> routine_chat(Engine engine, types::Routine routine);
// Starts the run as a task of its own and answers the chat it writes into.
asio::awaitable<std::string> run_routine(Engine engine, const Pending& pending, std::string id);

// --- connections, settings and meta ---------------------------------------------

asio::awaitable<std::uint32_t> rescan(Engine engine);
asio::awaitable<void> update_settings(Engine engine, types::Settings settings);
std::string search_key_id(types::SearchProvider provider);
asio::awaitable<void> set_search_key(Engine engine, types::SearchProvider provider, std::optional<std::string> key);
// "ollama", "tavily" and "brave", in that order, for those with a stored key.
asio::awaitable<std::vector<types::SearchProvider>> search_keys(Engine engine);
asio::awaitable<nlohmann::ordered_json> meta(Engine engine);

// --- plugins -----------------------------------------------------------------------

asio::awaitable<std::vector<PluginConfig>> plugins(Engine engine);
asio::awaitable<PluginConfig> save_plugin(Engine engine, PluginConfig plugin);
// Also drops the engine's hold on the plugin's running server.
asio::awaitable<void> delete_plugin(Engine engine, std::string id);

}  // namespace halvane::engine::ops

template <>
struct halvane::record::EnumNames<halvane::engine::ops::Approval> {
  static constexpr std::array<std::string_view, 3> names{"allow", "always", "deny"};
};
