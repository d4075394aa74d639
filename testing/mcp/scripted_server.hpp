#pragma once
// Where the tests find their MCP peers: the scripted server of this folder
// (run by python3 with a JSON behaviour) and the reference servers that
// testing/mcp/servers_setup installs into the cache.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/python.hpp"

namespace halvane::testing {

inline std::filesystem::path scripted_server_script() {
  return std::filesystem::path(HALVANE_SOURCE_DIR) / "testing" / "mcp" / "scripted_server.py";
}

// The program and arguments that start the scripted server with `behaviour`.
inline std::pair<std::string, std::vector<std::string>> scripted_server(const nlohmann::json& behaviour) {
  return {python3(), {scripted_server_script().string(), behaviour.dump()}};
}

// The folder servers_setup installs into ($HALVANE_CACHE/mcp-servers).
inline std::filesystem::path mcp_servers_dir() {
  if (const char* cache = std::getenv("HALVANE_CACHE"); cache && *cache)
    return std::filesystem::path(cache) / "mcp-servers";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".cache" / "halvane" / "mcp-servers";
}

// The entry script of an installed reference server ("server-everything").
inline std::filesystem::path mcp_server_entry(const std::string& package) {
  return mcp_servers_dir() / "node_modules" / "@modelcontextprotocol" / package / "dist" / "index.js";
}

}  // namespace halvane::testing
