#include "engine/prompt.hpp"

#include <algorithm>
#include <string_view>

#include "engine/local_time.hpp"
#include "util/utf8.hpp"
#include "util/text.hpp"

namespace halvane::engine {
namespace {

constexpr std::string_view kTools =
    "\n\nYou can use tools. Use them when they help, then give a short answer saying what you did.";
constexpr std::string_view kWorkspaceStart = " Your workspace folder is ";
constexpr std::string_view kWorkspaceEnd =
    "; relative paths resolve there and the user can open files you save there. Save deliverables (reports, "
    "drafts, code) as files when that's useful, and mention their paths.";
constexpr std::string_view kOnlyTools =
    " You can only act through these tools: never claim to have sent an email or message, posted, or bought "
    "anything unless a tool did it. Prepare drafts instead.";
constexpr std::string_view kNoTools =
    "\n\nYou have no tools in this reply: you can't create or read files, run commands or browse. Never write "
    "tool calls or claim to have done any of these. Answer directly, giving any file contents inline, and say so "
    "if the request needs a tool.";
constexpr std::string_view kOpenChunkHint =
    "When you need exact details from a chunk (wording, numbers, code, file contents, decisions), call open_chunk "
    "with its number before answering.";
constexpr std::string_view kSummariesOnlyHint =
    "Rely on these summaries; the full text can't be reopened with this model.";
constexpr std::string_view kChunkHeading =
    "\n\n## Earlier in this conversation\nOlder messages were compressed into numbered chunks to save space; their "
    "summaries follow, oldest first, and the messages after them are verbatim. ";
constexpr std::string_view kDot = " \xC2\xB7 ";

bool offers(const std::vector<types::ToolSpec>& specs, std::string_view name) {
  return std::any_of(specs.begin(), specs.end(), [&](const types::ToolSpec& s) { return s.name == name; });
}

std::string local_now(const Clock& clock) {
  reload_time_zone();
  std::optional<LocalTime> now = to_local(clock.now_ms());
  return now ? format_long(*now) : std::string();
}

}  // namespace

std::string system_prompt(const types::Agent& agent, const std::filesystem::path& workspace,
                          const std::vector<types::ToolSpec>& specs, const std::vector<store::Chunk>& chunks,
                          const Clock& clock) {
  std::string out;
  std::string_view instructions = text::trim(agent.instructions);
  if (!instructions.empty()) {
    out += instructions;
    out += "\n\n";
  }
  out += "You are " + agent.name + ", an AI agent. Current local time: " + local_now(clock) + ".";

  if (specs.empty()) {
    out += kNoTools;
  } else {
    out += kTools;
    if (offers(specs, "read_file") || offers(specs, "run_command")) {
      out += kWorkspaceStart;
      out += utf8::repair(workspace.string());
      out += kWorkspaceEnd;
    }
    out += kOnlyTools;
  }
  if (chunks.empty()) return out;

  out += kChunkHeading;
  out += offers(specs, "open_chunk") ? kOpenChunkHint : kSummariesOnlyHint;
  out += '\n';
  for (const store::Chunk& chunk : chunks) {
    out += "\n[Chunk " + std::to_string(chunk.seq);
    out += kDot;
    out += chunk.title;
    out += kDot;
    out += std::to_string(chunk.messages) + " messages]\n";
    out += text::trim(chunk.summary);
    out += '\n';
  }
  return out;
}

std::string system_prompt(const types::Agent& agent, const std::filesystem::path& workspace,
                          const std::vector<types::ToolSpec>& specs, const std::vector<store::Chunk>& chunks) {
  return system_prompt(agent, workspace, specs, chunks, *system_clock());
}

}  // namespace halvane::engine
