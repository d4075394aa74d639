#include "providers/cli_agent_prompt.hpp"

#include "util/json_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace halvane::providers::cli_agent {

namespace {

constexpr std::string_view header =
    "Continue this conversation as the Assistant. Reply to the latest user message, using any tool results that "
    "follow it.\n\n";

constexpr std::string_view tool_protocol[] = {
    "## Tools",
    "Halvane runs tools for you. Your own built-in tools are switched off and the working directory you were "
    "started in is an empty scratch folder: ignore it, and work only through the tools below. To call a tool, "
    "write a block like this in your reply:",
    "",
    "<tool_call name=\"write_file\">",
    "<arg name=\"path\">notes/plan.md</arg>",
    "<arg name=\"content\">",
    "# Plan",
    "...",
    "</arg>",
    "</tool_call>",
    "",
    "- Write string values exactly as they are: no quotes, no escaping. Write numbers, booleans, arrays and "
    "objects as JSON.",
    "- You can make several calls in one reply. Stop writing straight after your last </tool_call>: Halvane runs "
    "the calls and gives you their output as <tool_result> blocks. Never write a <tool_result> yourself, and never "
    "claim a tool did something before you have seen its result.",
    "- When you don't need a tool, just answer, without any <tool_call>.",
    "",
    "Available tools:",
};

// The name of the call a tool result answers, searched in every message.
std::string_view answered_tool(const types::ChatRequest& request, const std::optional<std::string>& call_id) {
  if (!call_id) return {};
  for (const auto& message : request.messages)
    for (const auto& call : message.tool_calls)
      if (call.id == *call_id) return call.name;
  return {};
}

void append_call(std::string& out, const types::ToolCall& call) {
  out += "\n\n<tool_call name=\"";
  out += call.name;
  out += "\">\n";
  if (call.input.is_object()) {
    for (const auto& [key, value] : call.input.items()) {  // nlohmann::json keeps keys sorted by bytes
      out += "<arg name=\"";
      out += key;
      out += "\">";
      out += value.is_string() ? value.get_ref<const std::string&>() : halvane::json::write(value);
      out += "</arg>\n";
    }
  }
  out += "</tool_call>";
}

}  // namespace

std::string render_prompt(const types::ChatRequest& request) {
  if (request.messages.size() == 1 && request.tools.empty()) return request.messages.front().content;

  std::string out(header);
  if (!request.tools.empty()) {
    for (std::string_view line : tool_protocol) {
      out += line;
      out += '\n';
    }
    out += '\n';
    for (const auto& tool : request.tools) {
      out += "<tool name=\"";
      out += tool.name;
      out += "\">\n";
      out += halvane::text::trim(tool.description);
      out += "\nArguments (JSON Schema): ";
      out += halvane::json::write(tool.input_schema);
      out += "\n</tool>\n\n";
    }
  }
  for (const auto& message : request.messages) {
    switch (message.role) {
      case types::Role::system:
        out += "System: ";
        out += message.content;
        out += "\n\n";
        break;
      case types::Role::user:
        out += "User: ";
        out += message.content;
        out += "\n\n";
        break;
      case types::Role::assistant:
        out += "Assistant: ";
        out += halvane::text::trim_end(message.content);
        for (const auto& call : message.tool_calls) append_call(out, call);
        out += "\n\n";
        break;
      case types::Role::tool:
        out += "<tool_result name=\"";
        out += answered_tool(request, message.tool_call_id);
        out += "\">\n";
        out += halvane::text::trim_end(message.content);
        out += "\n</tool_result>\n\n";
        break;
    }
  }
  return out;
}

std::string_view cut_prompt(std::string_view prompt) {
  if (prompt.size() <= max_argument_prompt) return prompt;
  return utf8::prefix_bytes(prompt, max_argument_prompt);
}

Invocation invocation(CliKind kind, std::string_view model, const std::filesystem::path& sandbox,
                      std::string prompt) {
  Invocation out;
  auto& a = out.args;
  const bool with_model = model != "default";
  switch (kind) {
    case CliKind::claude_code:
      a = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--tools", "",
           "--strict-mcp-config", "--no-session-persistence"};
      if (with_model) a.insert(a.end(), {"--model", std::string(model)});
      out.input = std::move(prompt);
      break;
    case CliKind::codex:
      a = {"exec", "--skip-git-repo-check", "--sandbox", "read-only"};
      if (with_model) a.insert(a.end(), {"-m", std::string(model)});
      a.push_back("-");
      out.input = std::move(prompt);
      break;
    case CliKind::gemini:
      if (with_model) a.insert(a.end(), {"-m", std::string(model)});
      a.insert(a.end(), {"-p", ""});
      out.input = std::move(prompt);
      break;
    case CliKind::hermes:
      // Its one-shot mode reads the prompt from this argument only.
      a = {"--ignore-rules"};
      if (with_model) a.insert(a.end(), {"-m", std::string(model)});
      a.insert(a.end(), {"-z", std::string(cut_prompt(prompt))});
      break;
    case CliKind::open_code:
      // "run" reads a piped standard input as its message.
      a = {"run", "--format", "json", "--pure", "--dir", sandbox.string()};
      if (with_model) a.insert(a.end(), {"-m", std::string(model)});
      out.input = std::move(prompt);
      break;
  }
  return out;
}

}  // namespace halvane::providers::cli_agent
