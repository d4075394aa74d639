#include "engine/history.hpp"

#include <array>
#include <string_view>

#include "util/utf8.hpp"
#include "util/text.hpp"

namespace halvane::engine {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// The first `max_chars` characters, with "…" when the text was longer.
std::string cut(std::string_view text, std::size_t max_chars) {
  std::string_view head = utf8::prefix_chars(text, max_chars);
  std::string out(head);
  if (head.size() < text.size()) out += kEllipsis;
  return out;
}

// What the call worked on: the first of path, command, url and query that
// holds a string, at most 120 characters.
std::string_view tool_detail(const nlohmann::json& input) {
  if (!input.is_object()) return {};
  for (const char* key : {"path", "command", "url", "query"}) {
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) continue;
    return utf8::prefix_chars(it->get_ref<const std::string&>(), 120);
  }
  return {};
}

std::string tool_line(const types::RunStep::Tool& step) {
  std::string line = step.call.name;
  std::string_view detail = tool_detail(step.call.input);
  if (!detail.empty()) {
    line += ' ';
    line += detail;
  }
  if (step.denied) {
    line += " (declined)";
  } else if (step.is_error) {
    line += " (failed)";
  }
  return line;
}

constexpr std::string_view kToolsAlone = "[Tools used: ";
constexpr std::string_view kToolsAfter = "\n\n[Tools used: ";

std::string tool_lines(const store::StoredMessage& message) {
  std::string lines;
  for (const types::RunStep& step : message.steps) {
    const types::RunStep::Tool* tool = step.tool();
    if (!tool) continue;
    if (!lines.empty()) lines += "; ";
    lines += tool_line(*tool);
  }
  return lines;
}

// The characters of history_text, without copying the content: every turn
// estimates every unsummarised message.
std::uint64_t history_chars(const store::StoredMessage& message) {
  const std::string lines = tool_lines(message);
  if (lines.empty()) return utf8::length(message.content);
  if (text::blank(message.content)) return kToolsAlone.size() + utf8::length(lines) + 1;
  return utf8::length(message.content) + kToolsAfter.size() + utf8::length(lines) + 1;
}

}  // namespace

std::string history_text(const store::StoredMessage& message) {
  std::string lines = tool_lines(message);
  if (lines.empty()) return message.content;
  if (text::blank(message.content)) return std::string(kToolsAlone) + lines + "]";
  return message.content + std::string(kToolsAfter) + lines + "]";
}

std::uint64_t estimate_tokens(std::string_view text) { return (utf8::length(text) + 3) / 4; }

std::uint64_t message_tokens(const store::StoredMessage& message) {
  return (history_chars(message) + 3) / 4 + 800 * std::uint64_t(message.images.size()) + 4;
}

std::string digest_line(const store::StoredMessage& message) {
  const char* label = message.role == types::Role::user ? "User" : "Assistant";
  return std::string("- ") + label + ": " + cut(text::collapse_spaces(history_text(message)), 160);
}

std::string title_from(std::string_view text) {
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) return cut(line, 48);
    if (end == std::string_view::npos) return "New chat";
    text.remove_prefix(end + 1);
  }
}

}  // namespace halvane::engine
