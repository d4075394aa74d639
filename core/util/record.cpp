#include "util/record.hpp"

#include <cmath>

#include "util/json_text.hpp"
#include "util/utf8.hpp"

// The record readers over a parsed Node tree (record_parse.cpp builds it):
// typed values, structs, enums and tagged unions, with the standard error
// texts.
namespace halvane::record {
namespace {

// A string the way a debug rendering shows it: quoted, with quotes,
// backslashes and control characters escaped.
std::string debug_string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned cp = c;
    std::size_t len = 1;
    if (c >= 0x80) {
      len = utf8::sequence_length(s, i);
      if (len == 0) len = 1;
      if (len == 2) cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      else cp = 0xA0;  // only the C1 controls need escaping among these
    }
    switch (cp) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += "\\u{";
          if (cp >= 0x10) out += hex[cp >> 4];
          out += hex[cp & 0xF];
          out += '}';
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len - 1;
  }
  out += '"';
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::string element_count(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

}  // namespace

void fail(std::string message, std::size_t offset) { throw Failure(std::move(message), offset); }

std::string unexpected(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return std::string("boolean `") + (n.boolean ? "true" : "false") + "`";
    case Node::Kind::negative: return "integer `" + std::to_string(n.negative) + "`";
    case Node::Kind::unsigned_integer: return "integer `" + std::to_string(n.unsigned_integer) + "`";
    case Node::Kind::floating: return "floating point `" + json::format_f64(n.floating) + "`";
    case Node::Kind::string: return "string " + debug_string(n.string);
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
  }
  return "null";
}

std::size_t error_offset(const Node& n) {
  if (n.kind == Node::Kind::array || n.kind == Node::Kind::object) return n.begin;
  return n.end;
}

void invalid_type(const Node& n, std::string_view expected) {
  fail("invalid type: " + unexpected(n) + ", expected " + std::string(expected), error_offset(n));
}

void invalid_value(const Node& n, std::string_view expected) {
  fail("invalid value: " + unexpected(n) + ", expected " + std::string(expected), error_offset(n));
}

void invalid_length(std::size_t length, std::string_view expected, std::size_t offset) {
  fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected), offset);
}

void missing_field(std::string_view field, std::size_t offset) {
  fail("missing field `" + std::string(field) + "`", offset);
}

void duplicate_field(std::string_view field, std::size_t offset) {
  fail("duplicate field `" + std::string(field) + "`", offset);
}

void unknown_variant(std::string_view value, std::span<const std::string_view> expected, std::size_t offset) {
  if (expected.empty()) fail("unknown variant `" + std::string(value) + "`, there are no variants", offset);
  fail("unknown variant `" + std::string(value) + "`, expected " + one_of(expected), offset);
}

std::string string(const Node& n) {
  if (!n.is_string()) invalid_type(n, "a string");
  return n.string;
}

bool boolean(const Node& n) {
  if (n.kind != Node::Kind::boolean) invalid_type(n, "a boolean");
  return n.boolean;
}

namespace {

template <class T>
T integer(const Node& n, std::string_view name) {
  if (n.kind == Node::Kind::unsigned_integer) {
    if (n.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) invalid_value(n, name);
    return static_cast<T>(n.unsigned_integer);
  }
  if (n.kind == Node::Kind::negative) {
    if constexpr (std::is_signed_v<T>) {
      if (n.negative < static_cast<std::int64_t>(std::numeric_limits<T>::min())) invalid_value(n, name);
      return static_cast<T>(n.negative);
    } else {
      invalid_value(n, name);
    }
  }
  invalid_type(n, name);
}

}  // namespace

std::int64_t i64(const Node& n) { return integer<std::int64_t>(n, "i64"); }
std::int32_t i32(const Node& n) { return integer<std::int32_t>(n, "i32"); }
std::uint64_t u64(const Node& n) { return integer<std::uint64_t>(n, "u64"); }
std::uint32_t u32(const Node& n) { return integer<std::uint32_t>(n, "u32"); }
std::uint16_t u16(const Node& n) { return integer<std::uint16_t>(n, "u16"); }
std::uint8_t u8(const Node& n) { return integer<std::uint8_t>(n, "u8"); }

double f64(const Node& n) {
  switch (n.kind) {
    case Node::Kind::floating:
      // Parsed values (not text) may hold infinity or NaN.
      if (!std::isfinite(n.floating)) invalid_value(n, "f64");
      return n.floating;
    case Node::Kind::negative: return static_cast<double>(n.negative);
    case Node::Kind::unsigned_integer: return static_cast<double>(n.unsigned_integer);
    default: invalid_type(n, "f64");
  }
}

// A value beyond a float's range would be stored as infinity, which is
// written as null and could then never be read back.
float f32(const Node& n) {
  float v = 0;
  switch (n.kind) {
    case Node::Kind::floating: v = static_cast<float>(n.floating); break;
    case Node::Kind::negative: v = static_cast<float>(n.negative); break;
    case Node::Kind::unsigned_integer: v = static_cast<float>(n.unsigned_integer); break;
    default: invalid_type(n, "f32");
  }
  if (!std::isfinite(v)) invalid_value(n, "f32");
  return v;
}

nlohmann::json any(const Node& n) { return to_json(n); }

std::vector<std::string> strings(const Node& n) { return list(n, [](const Node& item) { return string(item); }); }

void map(const Node& n, const std::function<void(const Member&)>& each) {
  if (!n.is_object()) invalid_type(n, "a map");
  for (const Member& m : n.members) each(m);
}

std::size_t variant_name(std::string_view name, std::span<const std::string_view> names, std::size_t offset) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  unknown_variant(name, names, offset);
}

std::size_t variant(const Node& n, std::span<const std::string_view> names) {
  if (n.is_string()) return variant_name(n.string, names, n.end);
  if (n.begin != no_offset && !n.buffered) fail("expected value", n.begin + 1);
  invalid_type(n, "string or map");
}

void read_struct(const Node& n, std::string_view expecting, std::initializer_list<Field> fields, bool array_form) {
  const std::size_t count = fields.size();
  const Field* f = fields.begin();
  if (n.is_object()) {
    std::vector<bool> seen(count, false);
    for (const Member& m : n.members) {
      for (std::size_t i = 0; i < count; ++i) {
        if (f[i].name != m.key) continue;
        if (seen[i]) duplicate_field(m.key, m.key_end);
        seen[i] = true;
        f[i].read(m.value);
        break;
      }
    }
    for (std::size_t i = 0; i < count; ++i)
      if (!seen[i] && f[i].required) missing_field(f[i].name, n.end);
    return;
  }
  if (n.is_array() && array_form) {
    const std::size_t given = n.items.size();
    for (std::size_t i = 0; i < count && i < given; ++i) f[i].read(n.items[i]);
    for (std::size_t i = given; i < count; ++i)
      if (f[i].required) invalid_length(i, std::string(expecting) + " with " + element_count(count), n.end);
    if (given > count) {
      if (n.buffered) invalid_length(given, element_count(count) + " in sequence", n.end);
      if (n.begin != no_offset) fail("trailing characters", n.items[count].begin + 1);
      invalid_length(given, "fewer elements in array", no_offset);
    }
    return;
  }
  invalid_type(n, expecting);
}

std::size_t read_tagged(const Node& n, std::string_view tag_key, std::string_view expecting,
                        std::span<const std::string_view> tags,
                        const std::function<void(std::size_t, const Node&)>& body) {
  auto tag_of = [&](const Node& v) -> std::size_t {
    if (!v.is_string()) invalid_type(v, "variant identifier");
    return variant_name(v.string, tags, v.end);
  };
  Node rest;
  rest.kind = n.kind;
  rest.begin = n.begin;
  rest.end = n.end;
  rest.buffered = true;
  std::size_t index = 0;
  if (n.is_object()) {
    bool found = false;
    for (const Member& m : n.members) {
      if (m.key == tag_key) {
        if (found) duplicate_field(tag_key, m.key_end);
        found = true;
        index = tag_of(m.value);
      } else {
        rest.members.push_back(m);
      }
    }
    if (!found) missing_field(tag_key, n.end);
  } else if (n.is_array()) {
    if (n.items.empty()) missing_field(tag_key, n.end);
    index = tag_of(n.items.front());
    rest.items.assign(n.items.begin() + 1, n.items.end());
  } else {
    invalid_type(n, expecting);
  }
  try {
    body(index, rest);
  } catch (Failure& f) {
    // The variant's fields are read from what the union took apart, so its
    // errors point at the end of the whole union.
    f.offset = n.end;
    throw;
  }
  return index;
}

}  // namespace halvane::record
