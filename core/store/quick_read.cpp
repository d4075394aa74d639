#include "store/quick_read.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "types/route.hpp"
#include "util/utf8.hpp"

namespace halvane::store {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Sets bit `i` for the field `key` among `names`; false for an unknown or
// repeated field.
template <std::size_t N>
bool mark(std::string_view key, const std::array<std::string_view, N>& names, unsigned& seen) {
  for (std::size_t i = 0; i < N; ++i)
    if (key == names[i]) {
      if (seen & (1u << i)) return false;
      seen |= 1u << i;
      return true;
    }
  return false;
}

// A cursor over compact JSON in the exact layout RouteDecision::serialize
// writes. Strings are checked as the full reader checks them (escapes,
// surrogate pairs, UTF-8), so text it passes is text that reader reads; a
// scan of the fixed layout costs a fraction of a general parse, and every
// reply of a chat carries a route.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool done() const { return p_ == end_; }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  // `plain` gets the string's bytes, and then the string may hold no escape.
  bool string(std::string_view* plain = nullptr) {
    if (!word("\"")) return false;
    const char* start = p_;
    bool escaped = false;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (plain) {
          if (escaped) return false;
          *plain = std::string_view(start, static_cast<std::size_t>(p_ - start));
        }
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (c < 0x80) {
        ++p_;
      } else {
        const std::size_t n = utf8::sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (n == 0) return false;
        p_ += n;
      }
    }
    return false;
  }

  // A JSON number whose value is finite as a float, as record::f32 wants.
  bool f32() {
    const char* start = p_;
    word("-");
    if (!digits()) return false;
    if (start[*start == '-'] == '0' && p_ - start > 1 + (*start == '-')) return false;  // a leading zero
    if (word(".") && !digits()) return false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!word("+")) word("-");
      if (!digits()) return false;
    }
    double d = 0;
    const auto [end, ec] = std::from_chars(start, p_, d);
    return ec == std::errc() && end == p_ && std::isfinite(static_cast<float>(d));
  }

  // A plain unsigned integer that fits 64 bits, as written.
  bool u64() {
    const char* start = p_;
    if (!digits() || (*start == '0' && p_ - start > 1)) return false;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(start, p_, v);
    return ec == std::errc() && end == p_;
  }

 private:
  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool hex4(unsigned& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      const char c = *p_;
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
  }

  bool escape() {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char e = *p_++;
    if (e != 'u') return std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos;
    unsigned cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a trailing surrogate alone
    if (cp < 0xD800 || cp > 0xDBFF) return true;
    unsigned low = 0;
    return word("\\u") && hex4(low) && low >= 0xDC00 && low <= 0xDFFF;
  }

  const char* p_;
  const char* end_;
};

bool model_ref(Cursor& c) {
  return c.word("{\"provider_id\":") && c.string() && c.word(",\"model\":") && c.string() && c.word("}");
}

bool classification(Cursor& c) {
  std::string_view category;
  const auto& known = record::EnumNames<types::Category>::names;
  return c.word("{\"category\":") && c.string(&category) &&
         std::find(known.begin(), known.end(), category) != known.end() && c.word(",\"confidence\":") && c.f32() &&
         c.word(",\"complexity\":") && c.f32() && c.word(",\"backend\":") && c.string() &&
         c.word(",\"latency_ms\":") && c.u64() && c.word("}");
}

// The whole text as one JSON value, valid UTF-8 throughout. The element
// lives until the thread's next parse.
bool parse(std::string& json, element& root) {
  // The parser reads a few bytes past the end; they must be there to read.
  static_assert(quick_padding >= simdjson::SIMDJSON_PADDING);
  json.reserve(json.size() + quick_padding);
  thread_local simdjson::dom::parser parser;
  return !parser.parse(json.data(), json.size(), false).get(root);
}

// Well inside the full reader's nesting limit (128 from the root), so that
// whatever is taken here the reader takes too.
constexpr int max_depth = 100;

// A tool's input as record::any makes it: non-negative integers unsigned, a
// repeated key's last value kept.
bool any(element v, int depth, nlohmann::json& out) {
  switch (v.type()) {
    case element_type::ARRAY: {
      if (depth >= max_depth) return false;
      out = nlohmann::json::array();
      const simdjson::dom::array list = v.get_array().value_unsafe();
      for (element item : list)
        if (!any(item, depth + 1, out.emplace_back())) return false;
      return true;
    }
    case element_type::OBJECT: {
      if (depth >= max_depth) return false;
      out = nlohmann::json::object();
      const simdjson::dom::object o = v.get_object().value_unsafe();
      for (auto field : o)
        if (!any(field.value, depth + 1, out[std::string(field.key)])) return false;
      return true;
    }
    case element_type::INT64: {
      const std::int64_t i = v.get_int64().value_unsafe();
      if (i >= 0) {
        out = static_cast<std::uint64_t>(i);
      } else {
        out = i;
      }
      return true;
    }
    case element_type::UINT64: out = v.get_uint64().value_unsafe(); return true;
    case element_type::DOUBLE: out = v.get_double().value_unsafe(); return true;
    case element_type::STRING: out = std::string(v.get_string().value_unsafe()); return true;
    case element_type::BOOL: out = v.get_bool().value_unsafe(); return true;
    case element_type::NULL_VALUE: out = nullptr; return true;
  }
  return false;
}

bool string_into(element v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

bool bool_into(element v, bool& out) { return !v.get_bool().get(out); }

// A step's call sits three containers deep: the list, the step, the call.
bool tool_call(element v, types::ToolCall& call) {
  static constexpr std::array<std::string_view, 3> names{"id", "name", "input"};
  if (v.type() != element_type::OBJECT) return false;
  unsigned seen = 0;
  const simdjson::dom::object o = v.get_object().value_unsafe();
  for (auto field : o) {
    if (!mark(field.key, names, seen)) return false;
    const bool ok = field.key == "id"     ? string_into(field.value, call.id)
                    : field.key == "name" ? string_into(field.value, call.name)
                                          : any(field.value, 3, call.input);
    if (!ok) return false;
  }
  return seen == 7;
}

std::optional<types::RunStep> step(element v) {
  if (v.type() != element_type::OBJECT) return std::nullopt;
  const simdjson::dom::object o = v.get_object().value_unsafe();
  std::string_view kind;
  if (o.at_key("kind").get_string().get(kind)) return std::nullopt;
  unsigned seen = 0;
  if (kind == "text") {
    static constexpr std::array<std::string_view, 2> names{"kind", "text"};
    types::RunStep::Text text;
    for (auto field : o)
      if (!mark(field.key, names, seen) || (field.key == "text" && !string_into(field.value, text.text)))
        return std::nullopt;
    if (seen != 3) return std::nullopt;
    return types::RunStep(std::move(text));
  }
  if (kind != "tool") return std::nullopt;
  static constexpr std::array<std::string_view, 5> names{"kind", "call", "output", "is_error", "denied"};
  types::RunStep::Tool tool;
  for (auto field : o) {
    if (!mark(field.key, names, seen)) return std::nullopt;
    const bool ok = field.key == "kind"       ? true
                    : field.key == "call"     ? tool_call(field.value, tool.call)
                    : field.key == "output"   ? string_into(field.value, tool.output)
                    : field.key == "is_error" ? bool_into(field.value, tool.is_error)
                                              : bool_into(field.value, tool.denied);
    if (!ok) return std::nullopt;
  }
  if (seen != 31) return std::nullopt;
  return types::RunStep(std::move(tool));
}

}  // namespace

std::optional<std::vector<types::RunStep>> quick_read_steps(std::string& json) {
  element root;
  if (!parse(json, root) || root.type() != element_type::ARRAY) return std::nullopt;
  const simdjson::dom::array list = root.get_array().value_unsafe();
  std::vector<types::RunStep> steps;
  steps.reserve(list.size());
  for (element item : list) {
    auto read = step(item);
    if (!read) return std::nullopt;
    steps.push_back(std::move(*read));
  }
  if (steps.empty()) return std::nullopt;
  return steps;
}

bool surely_reads_as_route(std::string_view text) {
  Cursor c(text);
  if (!c.word("{\"chosen\":") || !model_ref(c) || !c.word(",\"chosen_name\":") || !c.string() ||
      !c.word(",\"fallbacks\":["))
    return false;
  if (!c.word("]")) {
    do {
      if (!model_ref(c)) return false;
    } while (c.word(","));
    if (!c.word("]")) return false;
  }
  return c.word(",\"classification\":") && (c.word("null") || classification(c)) && c.word(",\"reason\":") &&
         c.string() && c.word(",\"pinned\":") && (c.word("true") || c.word("false")) && c.word("}") && c.done();
}

}  // namespace halvane::store
