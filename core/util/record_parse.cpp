#include "util/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "util/utf8.hpp"

// The record parser: JSON text (or an already parsed value) into the Node
// tree the record readers take, each value with the byte offsets that
// errors name positions by.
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

}  // namespace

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

}  // namespace halvane::record
