#pragma once
// A running MCP plugin server as a tool runtime: started from its
// PluginConfig, initialised, its tools listed under the plugin's prefix, and
// model calls forwarded as "tools/call". Dropping the last handle kills the
// process.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tools/mcp/plugin_config.hpp"
#include "tools/mcp/transport.hpp"
#include "tools/tool.hpp"
#include "util/version.hpp"

namespace halvane::tools {

class McpServer final : public ToolRuntime {
 public:
  // The version the client reports in its handshake.
  static constexpr std::string_view client_version = halvane::version;
  static constexpr const char* protocol_version = "2025-06-18";

  // Starts the process and runs the handshake under limits.handshake. Fails
  // with "starting `cmd`: <system error>", "no stdin" (and the like), the
  // stderr tail followed by the handshake's error, or "the plugin didn't
  // answer within 60s. " and the tail; the process is gone by then.
  static asio::awaitable<std::shared_ptr<McpServer>> start(PluginConfig config, mcp::Limits limits = {});

  const std::string& prefix() const { return prefix_; }

  asio::awaitable<nlohmann::json> request(std::string method, nlohmann::json params,
                                          std::optional<std::chrono::seconds> limit = std::nullopt);
  asio::awaitable<void> notify(std::string method);
  // False once the process has exited or its output can no longer be read;
  // a server that is not running must not be reused.
  bool is_running();
  // False from a request that ran out of time until the plugin answers any
  // request again: meanwhile every request fails at once.
  bool is_answering();

  // The specs without the server's own names.
  std::vector<ToolSpec> tools() override;
  // Never throws: every failure is an error result.
  asio::awaitable<ToolResult> call(std::string name, nlohmann::json args) override;

  McpServer(std::string prefix, std::shared_ptr<mcp::Transport> transport);

 private:
  std::string prefix_;
  std::vector<ToolSpec> specs_;  // filled once by start, with the own names
  std::shared_ptr<mcp::Transport> transport_;
};

using McpServerPtr = std::shared_ptr<McpServer>;

}  // namespace halvane::tools
