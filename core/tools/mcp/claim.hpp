#pragma once
// Two plugins whose ids agree in their first 20 sanitized characters get the
// same prefix, and a toolbox routes a name to the runtime added first. So
// that a call the user approved for one plugin can never run on another, a
// plugin's tools whose names are taken already are refused (the caller tells
// the user) instead of hiding behind the earlier ones.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace halvane::tools::mcp {

struct Claim {
  ToolRuntimePtr runtime;            // offers only the names that were free
  std::vector<std::string> refused;  // in the runtime's own order
};

// `taken`: the specs already offered this turn (Toolbox::specs).
Claim claim(const std::vector<ToolSpec>& taken, ToolRuntimePtr runtime);

}  // namespace halvane::tools::mcp
