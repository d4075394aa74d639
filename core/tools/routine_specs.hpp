#pragma once
// The two routine tools an agent with the "routines" group is offered. No
// runtime provides them: the engine answers their calls itself.
#include <vector>

#include "tools/tool.hpp"

namespace halvane::tools {

// create_routine, then list_routines.
std::vector<ToolSpec> routine_specs();

}  // namespace halvane::tools
