#pragma once
// What one chat turn may use: the agent's tool groups made into runtimes,
// the specs offered to the model, and a notice for each group that could
// not be offered.
#include <string>
#include <vector>

#include "tools/toolbox.hpp"

namespace halvane::engine {

struct TurnTools {
  tools::Toolbox toolbox;
  // The toolbox's specs, then the routine tools when the agent has them.
  std::vector<tools::ToolSpec> specs;
  std::vector<std::string> notices;
};

}  // namespace halvane::engine
