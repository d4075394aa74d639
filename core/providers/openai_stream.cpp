#include "providers/openai_stream.hpp"

#include <limits>
#include <utility>

#include "util/error.hpp"
#include "util/json_scan.hpp"
#include "util/json_text.hpp"
#include "util/record.hpp"
#include "util/text.hpp"

namespace halvane::providers::openai_compat {

// What one chunk of the stream says, read by either reader below.
struct StreamReader::Fragment {
  bool object = false;
  std::optional<std::uint64_t> index;  // when an unsigned integer
  std::optional<std::string> id, name, arguments;
};

struct StreamReader::Chunk {
  std::optional<std::string> error_message;  // of an "error" object
  bool error_object = false;                 // "object" is the text "error"
  std::optional<std::string> message;
  bool usage = false;  // present and not null
  std::optional<std::uint32_t> prompt_tokens, completion_tokens;
  bool first_choice = false;  // "choices" is an array whose first entry is an object
  std::optional<std::string> finish_reason;
  bool delta = false;  // ... and that entry's "delta" an object
  std::optional<std::string> reasoning_content, reasoning, content;
  std::vector<Fragment> calls;  // "tool_calls", when an array
};

namespace {

using Chunk = StreamReader::Chunk;
using Fragment = StreamReader::Fragment;

std::optional<std::uint32_t> token_count(std::optional<std::uint64_t> n) {
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// ---- the general reader: a whole document, for whatever the fast one
// declines (and for the error text of a malformed payload)

std::optional<std::uint64_t> unsigned_at(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> text_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// False for a payload that is valid JSON but no object.
bool read_document(std::string_view payload, Chunk& c) {
  auto chunk = halvane::json::parse(payload);
  if (chunk.is_discarded()) throw Error(json_error(payload));
  if (!chunk.is_object()) return false;
  if (auto error = chunk.find("error"); error != chunk.end()) c.error_message = text_at(*error, "message");
  c.error_object = text_at(chunk, "object") == "error";
  c.message = text_at(chunk, "message");
  if (auto usage = chunk.find("usage"); usage != chunk.end() && !usage->is_null()) {
    c.usage = true;
    if (usage->is_object()) {
      c.prompt_tokens = token_count(unsigned_at(*usage, "prompt_tokens"));
      c.completion_tokens = token_count(unsigned_at(*usage, "completion_tokens"));
    }
  }
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty() || !choices->front().is_object()) return true;
  const nlohmann::json& first = choices->front();
  c.first_choice = true;
  c.finish_reason = text_at(first, "finish_reason");
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return true;
  c.delta = true;
  c.reasoning_content = text_at(*delta, "reasoning_content");
  c.reasoning = text_at(*delta, "reasoning");
  c.content = text_at(*delta, "content");
  if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
    for (const auto& f : *calls) {
      Fragment& out = c.calls.emplace_back();
      if (!f.is_object()) continue;
      out.object = true;
      out.index = unsigned_at(f, "index");
      out.id = text_at(f, "id");
      if (auto fn = f.find("function"); fn != f.end()) {
        out.name = text_at(*fn, "name");
        out.arguments = text_at(*fn, "arguments");
      }
    }
  }
  return true;
}

// ---- the fast reader: a cursor over the payload, no document built
//
// It reads every value of the payload, so that it accepts exactly the texts
// the general reader accepts; whatever it does not take for certain (an
// error anywhere, nesting past the cursor's limit, a long line) goes to the
// general reader, which then decides as it always has. Later duplicates of a
// key replace earlier ones, as they do there.

using halvane::json::Scan;
using Kind = Scan::Kind;

// Well past any delta line.
constexpr std::size_t fast_max_bytes = 64u << 10;

// Reads an object's members into `on(key)`, which reads the value and
// returns false to decline; a value of another type is only checked.
template <class On>
bool fields(Scan& s, bool& is_object, On on) {
  is_object = s.next() == Kind::object;
  if (!is_object) return s.skip();
  return s.object(on);
}

// A string value as the general reader's text_at takes it: none for other
// types.
bool text(Scan& s, std::optional<std::string>& out) {
  out.reset();
  if (s.next() != Kind::string) return s.skip();
  std::string_view v;
  if (!s.string(v)) return false;
  out.emplace(v);
  return true;
}

// An unsigned integer as the general reader has it: digits only, within 64
// bits (larger ones read as floating point there).
bool unsigned_number(Scan& s, std::optional<std::uint64_t>& out) {
  out.reset();
  if (s.next() != Kind::number) return s.skip();
  std::string_view token;
  if (!s.number(token)) return false;
  std::uint64_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return true;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return true;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

bool read_fragment(Scan& s, Fragment& out) {
  out = Fragment{};
  return fields(s, out.object, [&](std::string_view key) {
    if (key == "index") return unsigned_number(s, out.index);
    if (key == "id") return text(s, out.id);
    if (key == "function") {
      out.name.reset();
      out.arguments.reset();
      bool object;
      return fields(s, object, [&](std::string_view k) {
        if (k == "name") return text(s, out.name);
        if (k == "arguments") return text(s, out.arguments);
        return s.skip();
      });
    }
    return s.skip();
  });
}

bool read_delta(Scan& s, Chunk& c) {
  c.reasoning_content.reset();
  c.reasoning.reset();
  c.content.reset();
  c.calls.clear();
  return fields(s, c.delta, [&](std::string_view key) {
    if (key == "content") return text(s, c.content);
    if (key == "reasoning_content") return text(s, c.reasoning_content);
    if (key == "reasoning") return text(s, c.reasoning);
    if (key == "tool_calls") {
      c.calls.clear();
      if (s.next() != Kind::array) return s.skip();
      return s.array([&] { return read_fragment(s, c.calls.emplace_back()); });
    }
    return s.skip();
  });
}

bool read_choices(Scan& s, Chunk& c) {
  c.first_choice = false;
  c.finish_reason.reset();
  c.delta = false;
  c.reasoning_content.reset();
  c.reasoning.reset();
  c.content.reset();
  c.calls.clear();
  if (s.next() != Kind::array) return s.skip();
  bool first = true;
  return s.array([&] {
    if (!std::exchange(first, false)) return s.skip();
    return fields(s, c.first_choice, [&](std::string_view key) {
      if (key == "delta") return read_delta(s, c);
      if (key == "finish_reason") return text(s, c.finish_reason);
      return s.skip();
    });
  });
}

bool read_usage(Scan& s, Chunk& c) {
  c.prompt_tokens.reset();
  c.completion_tokens.reset();
  const Kind kind = s.next();
  c.usage = kind != Kind::null;
  if (kind != Kind::object) return s.skip();
  bool object;
  std::optional<std::uint64_t> prompt, completion;
  if (!fields(s, object, [&](std::string_view key) {
        if (key == "prompt_tokens") return unsigned_number(s, prompt);
        if (key == "completion_tokens") return unsigned_number(s, completion);
        return s.skip();
      }))
    return false;
  c.prompt_tokens = token_count(prompt);
  c.completion_tokens = token_count(completion);
  return true;
}

// True when the payload is an object and `c` holds what it says; false
// leaves the payload to the general reader.
bool read_fast(std::string_view payload, Chunk& c) {
  if (payload.size() > fast_max_bytes) return false;
  Scan s(payload);
  bool object;
  if (!fields(s, object, [&](std::string_view key) {
        if (key == "choices") return read_choices(s, c);
        if (key == "object") {
          // Compared in place: every chunk names its object, and the name is
          // longer than a string keeps without allocating.
          c.error_object = false;
          if (s.next() != Kind::string) return s.skip();
          std::string_view name;
          if (!s.string(name)) return false;
          c.error_object = name == "error";
          return true;
        }
        if (key == "usage") return read_usage(s, c);
        if (key == "error") {
          bool error_object;
          c.error_message.reset();
          return fields(s, error_object, [&](std::string_view k) {
            return k == "message" ? text(s, c.error_message) : s.skip();
          });
        }
        if (key == "message") return text(s, c.message);
        return s.skip();
      }) ||
      !object)
    return false;
  // Anything after the object makes the text malformed.
  return s.at_end();
}

}  // namespace

std::string json_error(std::string_view text) {
  try {
    record::read_text(text, [](const record::Node&) { return 0; });
  } catch (const Error& e) {
    return e.what();
  }
  return "invalid JSON";
}

bool StreamReader::line(std::string_view line, std::vector<Text>& out) {
  if (!line.starts_with("data:")) return true;
  std::string_view payload = line.substr(5);
  while (!payload.empty() && (payload.front() == ' ' || payload.front() == '\t')) payload.remove_prefix(1);
  if (payload == "[DONE]") {
    finished_ = true;
    return false;
  }
  Chunk chunk;
  if (!read_fast(payload, chunk)) {
    chunk = Chunk{};
    if (!read_document(payload, chunk)) return true;
  }
  return apply(chunk, out);
}

bool StreamReader::apply(Chunk& c, std::vector<Text>& out) {
  if (c.error_message) throw Error(*c.error_message);
  // vLLM reports a failure mid-stream as an error object of its own, then
  // ends the stream as if the reply were complete.
  if (c.error_object && c.message) throw Error(*c.message);
  if (c.usage) {
    input_tokens_ = c.prompt_tokens;
    output_tokens_ = c.completion_tokens;
  }
  if (!c.first_choice) return true;
  if (c.finish_reason && !c.finish_reason->empty()) finish_seen_ = true;
  if (!c.delta) return true;
  for (auto* t : {&c.reasoning_content, &c.reasoning})
    if (*t && !(*t)->empty()) out.push_back({true, std::move(**t)});
  if (c.content && !c.content->empty()) out.push_back({false, std::move(*c.content)});
  for (auto& f : c.calls) fragment(f);
  return true;
}

void StreamReader::fragment(Fragment& f) {
  std::size_t index = pending_.size();
  if (f.index) {
    if (*f.index >= max_tool_calls)
      throw Error("tool call index " + std::to_string(*f.index) + " is out of range (at most " +
                  std::to_string(max_tool_calls - 1) + ")");
    index = static_cast<std::size_t>(*f.index);
  }
  if (index >= max_tool_calls)
    throw Error("the reply opened more than " + std::to_string(max_tool_calls) + " tool calls");
  if (index >= pending_.size()) pending_.resize(index + 1);
  Pending& call = pending_[index];
  if (!f.object) return;
  if (f.id) {
    pending_bytes_ = pending_bytes_ - call.id.size() + f.id->size();
    call.id = std::move(*f.id);
  }
  if (f.name) {
    call.name += *f.name;
    pending_bytes_ += f.name->size();
  }
  if (f.arguments) {
    call.arguments += *f.arguments;
    pending_bytes_ += f.arguments->size();
  }
  if (pending_bytes_ > max_tool_call_bytes)
    throw Error("the reply's tool calls are larger than " + std::to_string(max_tool_call_bytes) + " bytes");
}

bool EventReader::line(std::string_view line, std::vector<types::ChatEvent>& out) {
  texts_.clear();
  const bool more = reader_.line(line, texts_);
  for (auto& t : texts_) {
    if (t.thinking)
      out.emplace_back(types::ChatEvent::Thinking{std::move(t.text)});
    else
      out.emplace_back(types::ChatEvent::Delta{std::move(t.text)});
  }
  return more;
}

std::vector<StreamReader::Call> StreamReader::calls() const {
  std::vector<Call> out;
  for (const Pending& p : pending_) {
    if (p.name.empty()) continue;
    Call call{p.id, p.name, nlohmann::json::object()};
    if (!halvane::text::trim_ascii(p.arguments).empty()) {
      call.input = halvane::json::parse(p.arguments, types::ToolCall::max_input_depth);
      if (call.input.is_discarded()) call.input = p.arguments;
    }
    out.push_back(std::move(call));
  }
  return out;
}

}  // namespace halvane::providers::openai_compat
