#include "providers/cli_agent_output.hpp"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "providers/openai_stream.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/json_text.hpp"

namespace halvane::providers::cli_agent {

namespace {

using nlohmann::json;

const json& member(const json& value, const char* key) {
  static const json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

std::string text_or_empty(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

bool is_text(const json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

std::optional<std::uint64_t> count(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::uint32_t clamp32(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

std::optional<std::uint32_t> count32(const json& value) {
  if (auto n = count(value)) return clamp32(*n);
  return std::nullopt;
}

json parse_line(std::string_view line) {
  json value = halvane::json::parse(line);
  if (value.is_discarded()) throw Error(openai_compat::json_error(line));
  return value;
}

std::optional<types::ChatEvent> claude_line(std::string_view line) {
  json value = parse_line(line);
  const json& type = member(value, "type");
  if (is_text(type, "stream_event")) {
    const json& event = member(value, "event");
    if (!is_text(member(event, "type"), "content_block_delta")) return std::nullopt;
    const json& delta = member(event, "delta");
    const json& kind = member(delta, "type");
    if (is_text(kind, "text_delta")) return types::ChatEvent::Delta{text_or_empty(member(delta, "text"))};
    if (is_text(kind, "thinking_delta")) return types::ChatEvent::Thinking{text_or_empty(member(delta, "thinking"))};
    return std::nullopt;
  }
  if (is_text(type, "result")) {
    if (member(value, "is_error") == json(true)) {
      const json& result = member(value, "result");
      throw Error(result.is_string() ? result.get<std::string>() : "Claude Code returned an error");
    }
    const json& usage = member(value, "usage");
    std::uint64_t input = 0;
    for (const char* key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
      input += count(member(usage, key)).value_or(0);
    return types::ChatEvent::Done{clamp32(input), count32(member(usage, "output_tokens"))};
  }
  return std::nullopt;
}

std::optional<types::ChatEvent> opencode_line(std::string_view line) {
  json value = parse_line(line);
  const json& type = member(value, "type");
  const json& part = member(value, "part");
  if (is_text(type, "text")) return types::ChatEvent::Delta{text_or_empty(member(part, "text"))};
  if (is_text(type, "reasoning")) return types::ChatEvent::Thinking{text_or_empty(member(part, "text"))};
  if (is_text(type, "error")) {
    const json& message = member(member(member(value, "error"), "data"), "message");
    throw Error(message.is_string() ? message.get<std::string>() : "opencode error");
  }
  if (is_text(type, "step_finish") && is_text(member(part, "reason"), "stop")) {
    const json& tokens = member(part, "tokens");
    return types::ChatEvent::Done{count32(member(tokens, "input")), count32(member(tokens, "output"))};
  }
  return std::nullopt;
}

struct Form {
  std::string_view open, close, arg_open, arg_close;
};
constexpr Form tool_call_form{"<tool_call", "</tool_call>", "<arg", "</arg>"};
constexpr Form invoke_form{"<invoke", "</invoke>", "<parameter", "</parameter>"};

bool schema_says_string(const types::ToolSpec* tool, const std::string& key) {
  if (!tool) return false;
  return is_text(member(member(member(tool->input_schema, "properties"), key.c_str()), "type"), "string");
}

std::string_view strip_one_break(std::string_view raw) {
  if (raw.starts_with("\r\n"))
    raw.remove_prefix(2);
  else if (raw.starts_with("\n"))
    raw.remove_prefix(1);
  if (raw.ends_with("\r\n"))
    raw.remove_suffix(2);
  else if (raw.ends_with("\n"))
    raw.remove_suffix(1);
  return raw;
}

json read_arguments(std::string_view body, const Form& form, const types::ToolSpec* tool) {
  json input = json::object();
  std::string_view b = body;
  for (;;) {
    const auto marker = b.find(form.arg_open);
    if (marker == std::string_view::npos) break;
    std::string_view s = b.substr(marker + form.arg_open.size());
    const auto g = s.find('>');
    const auto c = s.find(form.arg_close);
    if (g == std::string_view::npos || c == std::string_view::npos || c < g) break;
    if (auto key = attr(s.substr(0, g), "name")) {
      std::string_view raw = strip_one_break(s.substr(g + 1, c - g - 1));
      json value;
      if (schema_says_string(tool, *key)) {
        value = std::string(raw);
      } else {
        // One level goes to the input object that holds the argument.
        value = halvane::json::parse(halvane::text::trim(raw), types::ToolCall::max_input_depth - 1);
        if (value.is_discarded()) value = std::string(raw);
      }
      input[*key] = std::move(value);
    }
    b = s.substr(c + form.arg_close.size());
  }
  return input;
}

}  // namespace

std::optional<types::ChatEvent> read_line(CliKind kind, std::string_view line) {
  switch (kind) {
    case CliKind::claude_code:
      return claude_line(line);
    case CliKind::open_code:
      return opencode_line(line);
    case CliKind::codex:
    case CliKind::gemini:
    case CliKind::hermes:
      break;
  }
  return types::ChatEvent::Delta{std::string(line) + "\n"};
}

std::size_t safe_prefix_len(std::string_view pending) {
  const auto call = pending.find(tool_call_form.open);
  const auto invoke = pending.find(invoke_form.open);
  if (call != std::string_view::npos || invoke != std::string_view::npos) return std::min(call, invoke);
  const auto last = pending.rfind('<');
  if (last == std::string_view::npos) return pending.size();
  std::string_view tail = pending.substr(last);
  if (tail.size() <= tool_call_form.open.size() && tool_call_form.open.starts_with(tail)) return last;
  if (tail.size() <= invoke_form.open.size() && invoke_form.open.starts_with(tail)) return last;
  return pending.size();
}

std::optional<std::string> attr(std::string_view tag, std::string_view key) {
  std::string needle = std::string(key) + "=";
  const auto at = tag.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = tag.substr(at + needle.size());
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return std::nullopt;
  const char quote = rest.front();
  rest.remove_prefix(1);
  const auto end = rest.find(quote);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, end));
}

namespace {

// The next occurrence of a needle at or after a position that only moves
// forward: each search starts where the last one left off, so all searches of
// one needle over a text scan it about once (a text of many unclosed markers
// would otherwise be scanned once per marker).
class Next {
 public:
  Next(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  std::size_t at_or_after(std::size_t from) {
    if (found_ != std::string_view::npos && found_ >= from) return found_;
    if (found_ == std::string_view::npos && searched_) return found_;  // none up to the end
    found_ = text_.find(needle_, from);
    searched_ = true;
    return found_;
  }

 private:
  std::string_view text_, needle_;
  std::size_t found_ = std::string_view::npos;
  bool searched_ = false;
};

// The calls of one form in text from `from` on; gives where the form's last
// step left the rest.
std::size_t calls_of_form(std::string_view text, std::size_t from, const Form& form,
                          const std::vector<types::ToolSpec>& tools, std::uint64_t stamp,
                          std::vector<types::ToolCall>& calls) {
  Next marker(text, form.open), gt(text, ">"), close(text, form.close), name_key(text, "name=");
  // attr() of a tag that ends at the same ">" gives the same answer for the
  // same "name=": many markers before one ">" read it once.
  std::size_t name_at = std::string_view::npos;
  std::optional<std::string> name_value;
  std::size_t rest = from;
  for (;;) {
    const std::size_t m = marker.at_or_after(rest);
    if (m == std::string_view::npos) return rest;
    const std::size_t after = m + form.open.size();
    const std::size_t g = gt.at_or_after(after);
    std::optional<std::string> name;
    if (g != std::string_view::npos) {
      const std::size_t key = name_key.at_or_after(after);
      if (key != std::string_view::npos && key < g) {
        if (key != name_at) {
          name_at = key;
          name_value = attr(text.substr(key, g - key), "name");
        }
        name = name_value;
      }
    }
    const std::size_t c = close.at_or_after(after);
    if (!name || c == std::string_view::npos) {
      rest = after;
      continue;
    }
    const std::size_t start = (g != std::string_view::npos && g < c) ? g + 1 : after + 1;
    std::string_view body = start <= c ? text.substr(start, c - start) : std::string_view();
    rest = c + form.close.size();

    const types::ToolSpec* tool = nullptr;
    for (const auto& t : tools)
      if (t.name == *name) {
        tool = &t;
        break;
      }
    types::ToolCall call;
    call.id = "cli_" + std::to_string(stamp) + "_" + std::to_string(calls.size());
    call.name = std::move(*name);
    call.input = read_arguments(body, form, tool);
    calls.push_back(std::move(call));
  }
}

}  // namespace

// Every tool-call form first, then the invoke forms in what is left after
// the last tool-call step: the rest never holds a "<tool_call" again once it
// held none.
std::vector<types::ToolCall> parse_calls(std::string_view text, const std::vector<types::ToolSpec>& tools,
                                         std::uint64_t stamp) {
  std::vector<types::ToolCall> calls;
  const std::size_t rest = calls_of_form(text, 0, tool_call_form, tools, stamp, calls);
  calls_of_form(text, rest, invoke_form, tools, stamp, calls);
  return calls;
}

std::vector<types::ToolCall> parse_calls(std::string_view text, const std::vector<types::ToolSpec>& tools) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return parse_calls(text, tools, nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0);
}

std::string HoldBack::append(std::string_view text) {
  pending_ += text;
  if (markup_seen_) return {};
  const std::size_t n = safe_prefix_len(pending_);
  if (pending_.find(tool_call_form.open) != std::string::npos || pending_.find(invoke_form.open) != std::string::npos)
    markup_seen_ = true;
  std::string shown = pending_.substr(0, n);
  pending_.erase(0, n);
  return shown;
}

HoldBack::Rest HoldBack::finish(const std::vector<types::ToolSpec>& tools) {
  Rest rest;
  if (markup_seen_) rest.calls = parse_calls(pending_, tools);
  if (rest.calls.empty()) rest.text = std::move(pending_);
  pending_.clear();
  markup_seen_ = false;
  return rest;
}

}  // namespace halvane::providers::cli_agent
