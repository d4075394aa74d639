#include "store/quick_read.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "types/route.hpp"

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

bool text(element v) { return v.type() == element_type::STRING; }

bool model_ref(element v) {
  static constexpr std::array<std::string_view, 2> names{"provider_id", "model"};
  if (v.type() != element_type::OBJECT) return false;
  unsigned seen = 0;
  const simdjson::dom::object o = v.get_object().value_unsafe();
  for (auto field : o)
    if (!mark(field.key, names, seen) || !text(field.value)) return false;
  return seen == 3;
}

// A number that record::f32 takes: finite once made a float.
bool f32(element v) {
  double d;
  if (v.get_double().get(d)) return false;
  return std::isfinite(static_cast<float>(d));
}

bool classification(element v) {
  static constexpr std::array<std::string_view, 5> names{"category", "confidence", "complexity", "backend",
                                                         "latency_ms"};
  if (v.type() != element_type::OBJECT) return false;
  unsigned seen = 0;
  const simdjson::dom::object o = v.get_object().value_unsafe();
  for (auto field : o) {
    if (!mark(field.key, names, seen)) return false;
    const element value = field.value;
    bool ok = false;
    if (field.key == "category") {
      std::string_view name;
      const auto& known = record::EnumNames<types::Category>::names;
      ok = !value.get_string().get(name) && std::find(known.begin(), known.end(), name) != known.end();
    } else if (field.key == "backend") {
      ok = text(value);
    } else if (field.key == "latency_ms") {
      // A plain unsigned integer, as written; other forms go to the reader.
      std::uint64_t ms;
      ok = (value.type() == element_type::INT64 || value.type() == element_type::UINT64) &&
           !value.get_uint64().get(ms);
    } else {
      ok = f32(value);
    }
    if (!ok) return false;
  }
  return seen == 31;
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

bool surely_reads_as_route(std::string& json) {
  static constexpr std::array<std::string_view, 6> names{"chosen", "chosen_name", "fallbacks", "classification",
                                                         "reason", "pinned"};
  element root;
  if (!parse(json, root) || root.type() != element_type::OBJECT) return false;
  unsigned seen = 0;
  const simdjson::dom::object o = root.get_object().value_unsafe();
  for (auto field : o) {
    if (!mark(field.key, names, seen)) return false;
    const element value = field.value;
    bool ok = false;
    if (field.key == "chosen") {
      ok = model_ref(value);
    } else if (field.key == "chosen_name" || field.key == "reason") {
      ok = text(value);
    } else if (field.key == "fallbacks") {
      ok = value.type() == element_type::ARRAY;
      if (ok) {
        const simdjson::dom::array list = value.get_array().value_unsafe();
        for (element item : list)
          if (!model_ref(item)) return false;
      }
    } else if (field.key == "classification") {
      ok = value.is_null() || classification(value);
    } else {
      ok = value.type() == element_type::BOOL;
    }
    if (!ok) return false;
  }
  return seen == 63;
}

}  // namespace halvane::store
