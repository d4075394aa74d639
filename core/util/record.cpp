#include "util/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace halvane::record {
namespace {

constexpr int max_depth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Node document() {
    Node root = value(0);
    skip_ws();
    if (i_ < s_.size()) fail("trailing characters", i_ + 1);
    return root;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // A fault at the character about to be read.
  [[noreturn]] void fail_here(const char* message) { fail(message, at_end() ? s_.size() : i_ + 1); }

  Node value(int depth) {
    skip_ws();
    if (at_end()) fail("EOF while parsing a value", s_.size());
    Node n;
    n.begin = i_;
    char c = peek();
    switch (c) {
      case '{':
        if (depth >= max_depth) fail_here("recursion limit exceeded");
        object(n, depth);
        break;
      case '[':
        if (depth >= max_depth) fail_here("recursion limit exceeded");
        array(n, depth);
        break;
      case '"':
        n.kind = Node::Kind::string;
        n.string = string_literal();
        break;
      case 't':
        literal("true");
        n.kind = Node::Kind::boolean;
        n.boolean = true;
        break;
      case 'f':
        literal("false");
        n.kind = Node::Kind::boolean;
        break;
      case 'n':
        literal("null");
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          number(n);
        } else {
          fail_here("expected value");
        }
    }
    n.end = i_;
    return n;
  }

  void literal(std::string_view word) {
    for (char w : word) {
      if (at_end()) fail("EOF while parsing a value", s_.size());
      if (peek() != w) fail_here("expected ident");
      ++i_;
    }
  }

  void object(Node& n, int depth) {
    n.kind = Node::Kind::object;
    ++i_;
    skip_ws();
    if (at_end()) fail("EOF while parsing an object", s_.size());
    if (peek() == '}') {
      ++i_;
      return;
    }
    for (;;) {
      skip_ws();
      if (at_end()) fail("EOF while parsing an object", s_.size());
      if (peek() != '"') fail_here(peek() == '}' ? "trailing comma" : "key must be a string");
      Member m;
      m.key = string_literal();
      m.key_end = i_;
      skip_ws();
      if (at_end()) fail("EOF while parsing an object", s_.size());
      if (peek() != ':') fail_here("expected `:`");
      ++i_;
      m.value = value(depth + 1);
      n.members.push_back(std::move(m));
      skip_ws();
      if (at_end()) fail("EOF while parsing an object", s_.size());
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return;
      }
      fail_here("expected `,` or `}`");
    }
  }

  void array(Node& n, int depth) {
    n.kind = Node::Kind::array;
    ++i_;
    skip_ws();
    if (at_end()) fail("EOF while parsing a list", s_.size());
    if (peek() == ']') {
      ++i_;
      return;
    }
    for (;;) {
      skip_ws();
      if (!at_end() && peek() == ']') fail_here("trailing comma");
      n.items.push_back(value(depth + 1));
      skip_ws();
      if (at_end()) fail("EOF while parsing a list", s_.size());
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return;
      }
      fail_here("expected `,` or `]`");
    }
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail("EOF while parsing a string", s_.size());
      char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else fail_here("invalid escape");
      v = v * 16 + d;
      ++i_;
    }
    return v;
  }

  std::string string_literal() {
    ++i_;  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail("EOF while parsing a string", s_.size());
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++i_;
        if (at_end()) fail("EOF while parsing a string", s_.size());
        char e = peek();
        ++i_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            unsigned cp = hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                fail("lone leading surrogate in hex escape", i_);
              }
              i_ += 2;
              unsigned lo = hex4();
              if (lo < 0xDC00 || lo > 0xDFFF) fail("invalid unicode code point", i_);
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              fail("invalid unicode code point", i_);
            }
            utf8::append(out, cp);
            break;
          }
          default:
            fail("invalid escape", i_);
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      std::size_t n = utf8::sequence_length(s_, i_);
      if (n == 0) fail("invalid unicode code point", i_ + 1);
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  void number(Node& n) {
    std::size_t start = i_;
    bool negative = peek() == '-';
    if (negative) ++i_;
    if (at_end()) fail("EOF while parsing a value", s_.size());
    if (peek() == '0') {
      ++i_;
      if (!at_end() && peek() >= '0' && peek() <= '9') fail_here("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    } else {
      fail_here("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      if (at_end()) fail("EOF while parsing a value", s_.size());
      if (!(peek() >= '0' && peek() <= '9')) fail_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) fail("EOF while parsing a value", s_.size());
      if (!(peek() >= '0' && peek() <= '9')) fail_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    }
    std::string_view lexeme = s_.substr(start, i_ - start);
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
        if (r.ec == std::errc() && r.ptr == lexeme.data() + lexeme.size()) {
          if (v == 0) {
            n.kind = Node::Kind::unsigned_integer;
            n.unsigned_integer = 0;
          } else {
            n.kind = Node::Kind::negative;
            n.negative = v;
          }
          return;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
        if (r.ec == std::errc() && r.ptr == lexeme.data() + lexeme.size()) {
          n.kind = Node::Kind::unsigned_integer;
          n.unsigned_integer = v;
          return;
        }
      }
    }
    // A fraction, an exponent, or an integer too large for 64 bits.
    double d = 0;
    auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      bool big = false;
      for (char ch : lexeme) {
        if (ch == 'e' || ch == 'E') break;
        if (ch >= '1' && ch <= '9') big = true;
      }
      auto e = lexeme.find_first_of("eE");
      bool negative_exp = e != std::string_view::npos && e + 1 < lexeme.size() && lexeme[e + 1] == '-';
      if (negative_exp || !big) {
        d = negative ? -0.0 : 0.0;
      } else {
        fail("number out of range", i_);
      }
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
      fail("number out of range", i_);
    }
    n.kind = Node::Kind::floating;
    n.floating = d;
  }
};

template <class J>
Node convert(const J& v, int depth = 0) {
  using T = nlohmann::detail::value_t;
  // Parsed values can nest deeper than text is allowed to; refuse them
  // rather than run out of stack.
  if (depth > max_depth) fail("recursion limit exceeded", no_offset);
  Node n;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      break;
    case T::boolean:
      n.kind = Node::Kind::boolean;
      n.boolean = v.template get<bool>();
      break;
    case T::number_integer: {
      auto i = v.template get<std::int64_t>();
      if (i < 0) {
        n.kind = Node::Kind::negative;
        n.negative = i;
      } else {
        n.kind = Node::Kind::unsigned_integer;
        n.unsigned_integer = static_cast<std::uint64_t>(i);
      }
      break;
    }
    case T::number_unsigned:
      n.kind = Node::Kind::unsigned_integer;
      n.unsigned_integer = v.template get<std::uint64_t>();
      break;
    case T::number_float:
      n.kind = Node::Kind::floating;
      n.floating = v.template get<double>();
      break;
    case T::string:
      n.kind = Node::Kind::string;
      n.string = v.template get<std::string>();
      break;
    case T::array:
      n.kind = Node::Kind::array;
      for (const auto& item : v) n.items.push_back(convert(item, depth + 1));
      break;
    case T::object:
      n.kind = Node::Kind::object;
      for (auto it = v.begin(); it != v.end(); ++it) n.members.push_back(Member{it.key(), no_offset, convert(it.value(), depth + 1)});
      std::stable_sort(n.members.begin(), n.members.end(),
                       [](const Member& a, const Member& b) { return a.key < b.key; });
      break;
  }
  return n;
}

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

Node parse(std::string_view text) { return Parser(text).document(); }

Node from_json(const nlohmann::json& value) { return convert(value); }
Node from_json(const nlohmann::ordered_json& value) { return convert(value); }

nlohmann::json to_json(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null: return nullptr;
    case Node::Kind::boolean: return n.boolean;
    case Node::Kind::negative: return n.negative;
    case Node::Kind::unsigned_integer: return n.unsigned_integer;
    case Node::Kind::floating: return n.floating;
    case Node::Kind::string: return n.string;
    case Node::Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Node& item : n.items) out.push_back(to_json(item));
      return out;
    }
    case Node::Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const Member& m : n.members) out[m.key] = to_json(m.value);
      return out;
    }
  }
  return nullptr;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  if (offset == no_offset) return {};
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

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
    case Node::Kind::floating: return n.floating;
    case Node::Kind::negative: return static_cast<double>(n.negative);
    case Node::Kind::unsigned_integer: return static_cast<double>(n.unsigned_integer);
    default: invalid_type(n, "f64");
  }
}

float f32(const Node& n) {
  switch (n.kind) {
    case Node::Kind::floating: return static_cast<float>(n.floating);
    case Node::Kind::negative: return static_cast<float>(n.negative);
    case Node::Kind::unsigned_integer: return static_cast<float>(n.unsigned_integer);
    default: invalid_type(n, "f32");
  }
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
