#pragma once
// The system prompt at the head of every model request of a turn.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store/records.hpp"
#include "types/agent.hpp"
#include "types/chat.hpp"
#include "util/clock.hpp"

namespace halvane::engine {

// The agent's instructions, who it is and the local time by `clock`, what
// its tools allow (the workspace sentence only with file or terminal tools),
// and the summaries of the chat's earlier chunks, oldest first. Only the
// names of `specs` are read.
std::string system_prompt(const types::Agent& agent, const std::filesystem::path& workspace,
                          const std::vector<types::ToolSpec>& specs, const std::vector<store::Chunk>& chunks,
                          const Clock& clock);

// The same by the system clock.
std::string system_prompt(const types::Agent& agent, const std::filesystem::path& workspace,
                          const std::vector<types::ToolSpec>& specs, const std::vector<store::Chunk>& chunks);

}  // namespace halvane::engine
