#pragma once
// The engine's running plugin servers: one slot per plugin id, each behind a
// lock of its own, so a plugin whose start takes its whole handshake limit
// holds up only the turns that asked for that plugin.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/guarded.hpp"
#include "runtime/mutex.hpp"
#include "tools/mcp/plugin_config.hpp"
#include "tools/mcp/server.hpp"
#include "tools/mcp/transport.hpp"

namespace halvane::engine {

struct RunningPlugin {
  // The merged configuration (secrets put back) the server was started with.
  tools::PluginConfig config;
  tools::McpServerPtr server;
};

struct PluginSlot {
  runtime::Mutex<std::optional<RunningPlugin>> running;
};

struct RunningPlugins {
  Guarded<std::map<std::string, std::shared_ptr<PluginSlot>>> slots;
  // The handshake and request limits of every plugin server; tests shorten them.
  tools::mcp::Limits limits;
};

}  // namespace halvane::engine
