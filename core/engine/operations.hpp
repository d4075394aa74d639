#pragma once
// The record operations the desktop shell's commands call: chats, agents
// and workspace files, routines, connections and settings, the UI's
// metadata, plugins. Each is a free function over an Engine handle
// (operations.cpp, operations_settings.cpp), asynchronous, holding the store
// lock for its own batch only, and fails with an Error whose error_text()
// the shell hands to the UI unchanged.
//
// What has a life of its own (chat turns, approvals, the plugin test,
// routine runs, the search keys) is the Engine's own members (engine.hpp);
// the shell calls those directly.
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

// The plugin record is the MCP client's own: its environment values never
// reach the database or the UI, whose copies hold empty values.
using tools::PluginConfig;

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

// --- agents and workspace files ---------------------------------------------

asio::awaitable<std::vector<types::Agent>> agents(Engine engine);
asio::awaitable<types::Agent> save_agent(Engine engine, types::Agent agent);
asio::awaitable<void> delete_agent(Engine engine, std::string id);
// The path resolved inside the agent's workspace folder (created when
// missing); "unknown agent" when no agent has the id.
asio::awaitable<std::filesystem::path> workspace_path(Engine engine, std::string agent_id, std::string path);
// The resolved path for the system opener, checked once more through a
// descriptor opened beneath the workspace without following links: the
// checked name must still lead to what it named when it was resolved. Fails
// with the resolved path and " doesn't exist" otherwise.
asio::awaitable<std::filesystem::path> workspace_path_to_open(Engine engine, std::string agent_id,
                                                              std::string path);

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

// --- connections, settings and meta ---------------------------------------------

asio::awaitable<std::uint32_t> rescan(Engine engine);
asio::awaitable<void> update_settings(Engine engine, types::Settings settings);
asio::awaitable<nlohmann::ordered_json> meta(Engine engine);

// --- plugins -----------------------------------------------------------------------

asio::awaitable<std::vector<PluginConfig>> plugins(Engine engine);
asio::awaitable<PluginConfig> save_plugin(Engine engine, PluginConfig plugin);
// Also drops the engine's hold on the plugin's running server.
asio::awaitable<void> delete_plugin(Engine engine, std::string id);

}  // namespace halvane::engine::ops
