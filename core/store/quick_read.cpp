#include "store/route_check.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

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

}  // namespace

bool surely_reads_as_route(std::string& json) {
  static constexpr std::array<std::string_view, 6> names{"chosen", "chosen_name", "fallbacks", "classification",
                                                         "reason", "pinned"};
  // The parser reads a few bytes past the end; they must be there to read.
  static_assert(route_padding >= simdjson::SIMDJSON_PADDING);
  json.reserve(json.size() + route_padding);
  thread_local simdjson::dom::parser parser;
  element root;
  // The whole text must be one JSON value, valid UTF-8 throughout.
  if (parser.parse(json.data(), json.size(), false).get(root)) return false;
  if (root.type() != element_type::OBJECT) return false;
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
