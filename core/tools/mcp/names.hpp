#pragma once
// How a plugin's tools are named for models and how their answers become
// tool results.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool.hpp"

namespace halvane::tools::mcp {

// Where a spec's schema carries the server's own name of the tool.
inline constexpr std::string_view name_key = "x-mcp-name";
// Chat APIs refuse longer tool names.
inline constexpr std::size_t max_name = 64;

// Every character but ASCII letters, digits, "_" and "-" becomes one "_".
std::string sanitize(std::string_view text);
// The sanitized id's first 20 characters and "__".
std::string tool_prefix(std::string_view plugin_id);

// One spec per listed tool that has a text "name", in order, each schema
// holding name_key. Names that would come out alike are kept apart by a
// suffix ("_2", "_3", ...), and a name too long for chat APIs is cut and
// given a short hash of the server's name, so no tool hides another.
std::vector<ToolSpec> build_specs(std::string_view prefix, const std::vector<nlohmann::json>& listed);

// A "tools/call" result as the model reads it.
ToolResult result_text(const nlohmann::json& result);

}  // namespace halvane::tools::mcp
