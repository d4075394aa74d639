#include "engine/history.hpp"

#include <array>
#include <string_view>

#include "util/utf8.hpp"
#include "util/white_space.hpp"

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

}  // namespace

std::string history_text(const store::StoredMessage& message) {
  std::string lines;
  for (const types::RunStep& step : message.steps) {
    const types::RunStep::Tool* tool = step.tool();
    if (!tool) continue;
    if (!lines.empty()) lines += "; ";
    lines += tool_line(*tool);
  }
  if (lines.empty()) return message.content;
  if (utf8::blank(message.content)) return "[Tools used: " + lines + "]";
  return message.content + "\n\n[Tools used: " + lines + "]";
}

std::uint64_t estimate_tokens(std::string_view text) { return (utf8::length(text) + 3) / 4; }

std::uint64_t message_tokens(const store::StoredMessage& message) {
  return estimate_tokens(history_text(message)) + 800 * std::uint64_t(message.images.size()) + 4;
}

std::string digest_line(const store::StoredMessage& message) {
  const char* label = message.role == types::Role::user ? "User" : "Assistant";
  return std::string("- ") + label + ": " + cut(utf8::collapse_spaces(history_text(message)), 160);
}

std::string title_from(std::string_view text) {
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = utf8::trim(line);
    if (!line.empty()) return cut(line, 48);
    if (end == std::string_view::npos) return "New chat";
    text.remove_prefix(end + 1);
  }
}

}  // namespace halvane::engine
