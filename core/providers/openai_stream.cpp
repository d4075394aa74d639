#include "providers/openai_stream.hpp"

#include <limits>

#include <simdjson.h>

#include "util/error.hpp"
#include "util/text.hpp"
#include "util/json_text.hpp"
#include "util/record.hpp"

namespace halvane::providers::openai_compat {

// What one chunk of the stream says, read by either reader below.
struct StreamReader::Fragment {
  bool object = false;
  std::optional<std::uint64_t> index;  // when an unsigned integer
  std::optional<std::string> id, name, arguments;
};

struct StreamReader::Chunk {
  std::optional<std::string> error_message;  // of an "error" object
  std::optional<std::string> object, message;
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
  c.object = text_at(chunk, "object");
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

// ---- the fast reader: simdjson's on-demand parser, no document built
//
// It walks every value of the payload, so that it accepts exactly the texts
// the general reader accepts; whatever it does not take for certain (an
// error anywhere, nesting near the depth limit, a long line) goes to the
// general reader, which then decides as it always has. Later duplicates of a
// key replace earlier ones, as they do there.

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

// Well past any delta line, well inside the depth limit.
constexpr std::size_t fast_max_bytes = 64u << 10;
constexpr int fast_max_depth = 32;

// Declines (to the general reader) on any error.
#define HALVANE_TRY(expr)                        \
  do {                                           \
    if ((expr) != SUCCESS) return false;         \
  } while (false)

bool skip(od::value v, int depth);

// Reads `v`'s fields into `on(key, value, depth)`, which returns false to
// decline; a value of another type is only checked.
template <class On>
bool fields(od::value v, int depth, bool& is_object, On on) {
  od::json_type type;
  HALVANE_TRY(v.type().get(type));
  is_object = type == od::json_type::object;
  if (!is_object) return skip(v, depth);
  if (depth + 1 > fast_max_depth) return false;
  od::object object;
  HALVANE_TRY(v.get_object().get(object));
  for (auto field : object) {
    od::field f;
    HALVANE_TRY(std::move(field).get(f));
    std::string_view key;
    HALVANE_TRY(f.unescaped_key().get(key));
    if (!on(key, f.value(), depth + 1)) return false;
  }
  return true;
}

bool skip(od::value v, int depth) {
  od::json_type type;
  HALVANE_TRY(v.type().get(type));
  switch (type) {
    case od::json_type::object: {
      bool object;
      return fields(v, depth, object, [](std::string_view, od::value value, int d) { return skip(value, d); });
    }
    case od::json_type::array: {
      if (depth + 1 > fast_max_depth) return false;
      od::array array;
      HALVANE_TRY(v.get_array().get(array));
      for (auto element : array) {
        od::value e;
        HALVANE_TRY(std::move(element).get(e));
        if (!skip(e, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      HALVANE_TRY(v.get_string().get(s));
      return true;
    }
    case od::json_type::number: {
      od::number n;
      HALVANE_TRY(v.get_number().get(n));
      return true;
    }
    case od::json_type::boolean: {
      bool b;
      HALVANE_TRY(v.get_bool().get(b));
      return true;
    }
    case od::json_type::null: {
      bool null = false;
      HALVANE_TRY(v.is_null().get(null));
      return null;
    }
  }
  return false;
}

// A string value as the general reader's text_at takes it: none for other
// types.
bool text(od::value v, std::optional<std::string>& out, int depth) {
  od::json_type type;
  HALVANE_TRY(v.type().get(type));
  out.reset();
  if (type != od::json_type::string) return skip(v, depth);
  std::string_view s;
  HALVANE_TRY(v.get_string().get(s));
  out.emplace(s);
  return true;
}

// An unsigned integer as the general reader has it: digits only, within 64
// bits (larger ones read as floating point there).
bool unsigned_number(od::value v, std::optional<std::uint64_t>& out, int depth) {
  out.reset();
  od::json_type type;
  HALVANE_TRY(v.type().get(type));
  if (type != od::json_type::number) return skip(v, depth);
  std::string_view raw = v.raw_json_token();
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r'))
    raw.remove_suffix(1);
  od::number n;
  HALVANE_TRY(v.get_number().get(n));
  if (raw.empty() || raw.find_first_not_of("0123456789") != std::string_view::npos) return true;
  if (n.get_number_type() == od::number_type::unsigned_integer) out = n.get_uint64();
  else if (n.get_number_type() == od::number_type::signed_integer) out = static_cast<std::uint64_t>(n.get_int64());
  return true;
}

bool read_fragment(od::value v, Fragment& out, int depth) {
  out = Fragment{};
  return fields(v, depth, out.object, [&](std::string_view key, od::value value, int d) {
    if (key == "index") return unsigned_number(value, out.index, d);
    if (key == "id") return text(value, out.id, d);
    if (key == "function") {
      out.name.reset();
      out.arguments.reset();
      bool object;
      return fields(value, d, object, [&](std::string_view k, od::value fv, int fd) {
        if (k == "name") return text(fv, out.name, fd);
        if (k == "arguments") return text(fv, out.arguments, fd);
        return skip(fv, fd);
      });
    }
    return skip(value, d);
  });
}

bool read_delta(od::value v, Chunk& c, int depth) {
  c.reasoning_content.reset();
  c.reasoning.reset();
  c.content.reset();
  c.calls.clear();
  return fields(v, depth, c.delta, [&](std::string_view key, od::value value, int d) {
    if (key == "reasoning_content") return text(value, c.reasoning_content, d);
    if (key == "reasoning") return text(value, c.reasoning, d);
    if (key == "content") return text(value, c.content, d);
    if (key == "tool_calls") {
      c.calls.clear();
      od::json_type type;
      HALVANE_TRY(value.type().get(type));
      if (type != od::json_type::array) return skip(value, d);
      od::array array;
      HALVANE_TRY(value.get_array().get(array));
      for (auto element : array) {
        od::value e;
        HALVANE_TRY(std::move(element).get(e));
        if (!read_fragment(e, c.calls.emplace_back(), d + 1)) return false;
      }
      return true;
    }
    return skip(value, d);
  });
}

bool read_choices(od::value v, Chunk& c, int depth) {
  c.first_choice = false;
  c.finish_reason.reset();
  c.delta = false;
  c.reasoning_content.reset();
  c.reasoning.reset();
  c.content.reset();
  c.calls.clear();
  od::json_type type;
  HALVANE_TRY(v.type().get(type));
  if (type != od::json_type::array) return skip(v, depth);
  od::array array;
  HALVANE_TRY(v.get_array().get(array));
  bool first = true;
  for (auto element : array) {
    od::value e;
    HALVANE_TRY(std::move(element).get(e));
    if (!first) {
      if (!skip(e, depth + 1)) return false;
      continue;
    }
    first = false;
    if (!fields(e, depth + 1, c.first_choice, [&](std::string_view key, od::value value, int d) {
          if (key == "finish_reason") return text(value, c.finish_reason, d);
          if (key == "delta") return read_delta(value, c, d);
          return skip(value, d);
        }))
      return false;
  }
  return true;
}

bool read_usage(od::value v, Chunk& c, int depth) {
  c.prompt_tokens.reset();
  c.completion_tokens.reset();
  od::json_type type;
  HALVANE_TRY(v.type().get(type));
  c.usage = type != od::json_type::null;
  if (type != od::json_type::object) return skip(v, depth);
  bool object;
  std::optional<std::uint64_t> prompt, completion;
  if (!fields(v, depth, object, [&](std::string_view key, od::value value, int d) {
        if (key == "prompt_tokens") return unsigned_number(value, prompt, d);
        if (key == "completion_tokens") return unsigned_number(value, completion, d);
        return skip(value, d);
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
  thread_local od::parser parser;
  thread_local std::string padded;
  padded.reserve(payload.size() + simdjson::SIMDJSON_PADDING);
  padded.assign(payload);
  od::document doc;
  HALVANE_TRY(parser.iterate(padded.data(), padded.size(), padded.capacity()).get(doc));
  od::value root;
  HALVANE_TRY(doc.get_value().get(root));
  bool object;
  if (!fields(root, 0, object, [&](std::string_view key, od::value value, int d) {
        if (key == "error") {
          bool error_object;
          c.error_message.reset();
          return fields(value, d, error_object, [&](std::string_view k, od::value ev, int ed) {
            return k == "message" ? text(ev, c.error_message, ed) : skip(ev, ed);
          });
        }
        if (key == "object") return text(value, c.object, d);
        if (key == "message") return text(value, c.message, d);
        if (key == "usage") return read_usage(value, c, d);
        if (key == "choices") return read_choices(value, c, d);
        return skip(value, d);
      }) ||
      !object)
    return false;
  // Anything after the object makes the text malformed.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

#undef HALVANE_TRY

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
  if (c.object && *c.object == "error" && c.message) throw Error(*c.message);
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
