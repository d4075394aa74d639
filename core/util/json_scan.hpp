#pragma once
// A cursor over one JSON text that reads its values in place, in order,
// building nothing: for hot paths that want a few fields of a small text (a
// streamed reply's line). Every call says false on anything the cursor does
// not take for certain: a syntax error, and what it leaves to the full reader
// on purpose (nesting past its limit, number texts long enough to overflow a
// double, a byte order mark or a zero byte, which that reader skips or stops
// at). A caller that then asks json::parse instead gets that reader's
// answer for every text; what the cursor accepts, json::parse accepts too,
// with the same strings.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace halvane::json {

class Scan {
 public:
  enum class Kind { object, array, string, number, boolean, null, none };

  // Nesting it takes (json::parse takes more).
  static constexpr int max_depth = 32;
  // Number texts up to this long cannot overflow a double with an exponent of
  // two digits at most.
  static constexpr std::size_t max_number = 40;

  explicit Scan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  // What the next value is, by its first character after white space; none
  // at the end or where no value starts.
  Kind next() {
    skip_space();
    if (p_ == end_) return Kind::none;
    switch (*p_) {
      case '{': return Kind::object;
      case '[': return Kind::array;
      case '"': return Kind::string;
      case 't':
      case 'f': return Kind::boolean;
      case 'n': return Kind::null;
      case '-': return Kind::number;
      default: return *p_ >= '0' && *p_ <= '9' ? Kind::number : Kind::none;
    }
  }

  // Each reads the next value, which must be of its kind.
  // The string decoded; the view holds until the next string read.
  bool string(std::string_view& out) {
    skip_space();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    return read_string(value_scratch_, out);
  }
  // The number's text, as written.
  bool number(std::string_view& token);
  bool boolean(bool& out) {
    skip_space();
    if (word("true")) return out = true, true;
    if (word("false")) return out = false, true;
    return false;
  }
  bool null() {
    skip_space();
    return word("null");
  }
  // Calls on(key) for every member in order; on reads the member's value
  // (and may stop the reading with false). The key holds until on returns.
  template <class On>
  bool object(On on);
  // Calls on() for every element in order; on reads it.
  template <class On>
  bool array(On on);
  // Reads the next value of any kind.
  bool skip();
  // Whether only white space is left.
  bool at_end() {
    skip_space();
    return p_ == end_;
  }

 private:
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  void skip_space() {
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' && space(*p_)) ++p_;
  }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  // After the opening quote.
  bool read_string(std::string& scratch, std::string_view& out);
  bool read_escape(std::string& scratch);
  bool hex4(unsigned& out);
  // The opening bracket of an object or array, one level deeper; `empty`
  // when the closing one follows at once (and the level is left again).
  bool open(char opening, char closing, bool& empty) {
    skip_space();
    if (p_ == end_ || *p_ != opening || depth_ == max_depth) return false;
    ++p_;
    skip_space();
    empty = p_ != end_ && *p_ == closing;
    if (empty)
      ++p_;
    else
      ++depth_;
    return true;
  }
  // After a member or an element: the separator or the closing bracket.
  enum class After { more, closed, bad };
  After after(char closing) {
    skip_space();
    if (p_ == end_) return After::bad;
    if (*p_ == ',') return ++p_, After::more;
    if (*p_ == closing) return ++p_, After::closed;
    return After::bad;
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::string key_scratch_, value_scratch_;  // decoded strings with escapes
};

namespace scan_detail {
// Where a string's plain run stops: the quote, an escape, a control character
// (never allowed raw), and the first byte past ASCII (the string is then
// checked as UTF-8 once it ends).
inline constexpr std::array<bool, 256> stops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// The first byte from p on where a plain run stops, eight bytes at a time
// while that many are left.
static_assert(std::endian::native == std::endian::little, "the eight-byte scan reads the first byte lowest");
inline const char* run_end(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t quote = word ^ (ones * '"'), escape = word ^ (ones * '\\');
    // High bits where a byte is zero (the quote or escape found), below 0x20,
    // or past ASCII; borrows may mark bytes above a true hit too.
    const std::uint64_t hit =
        (((quote - ones) & ~quote) | ((escape - ones) & ~escape) | (word - ones * 0x20) | word) & highs;
    // The lowest mark is always a true one: the first such byte in memory.
    if (hit) return p + std::countr_zero(hit) / 8;
    p += 8;
  }
  while (p != end && !stops[static_cast<unsigned char>(*p)]) ++p;
  return p;
}
}  // namespace scan_detail

inline bool Scan::read_string(std::string& scratch, std::string_view& out) {
  const char* start = p_;
  const char* run = p_;  // the plain run not yet copied, once there are escapes
  bool wide = false, escaped = false;
  for (;;) {
    p_ = scan_detail::run_end(p_, end_);
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') break;
    if (c >= 0x80) {
      wide = true;
      ++p_;
      continue;
    }
    if (c != '\\') return false;
    if (!escaped) scratch.clear();
    escaped = true;
    scratch.append(run, p_);
    ++p_;
    if (!read_escape(scratch)) return false;
    run = p_;
  }
  // Escapes are ASCII, so the raw text is valid exactly when the decoded one is.
  if (wide && !utf8::valid(std::string_view(start, static_cast<std::size_t>(p_ - start)))) return false;
  if (escaped) {
    scratch.append(run, p_);
    out = scratch;
  } else {
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
  }
  ++p_;
  return true;
}

inline bool Scan::hex4(unsigned& out) {
  if (end_ - p_ < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p_++;
    unsigned d;
    if (digit(c))
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    out = out << 4 | d;
  }
  return true;
}

// After the backslash.
inline bool Scan::read_escape(std::string& scratch) {
  if (p_ == end_) return false;
  switch (*p_++) {
    case '"': scratch += '"'; return true;
    case '\\': scratch += '\\'; return true;
    case '/': scratch += '/'; return true;
    case 'b': scratch += '\b'; return true;
    case 'f': scratch += '\f'; return true;
    case 'n': scratch += '\n'; return true;
    case 'r': scratch += '\r'; return true;
    case 't': scratch += '\t'; return true;
    case 'u': break;
    default: return false;
  }
  unsigned code;
  if (!hex4(code)) return false;
  // A surrogate only as the first of a pair.
  if (code >= 0xDC00 && code <= 0xDFFF) return false;
  if (code >= 0xD800 && code <= 0xDBFF) {
    unsigned low;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  }
  auto put = [&](unsigned byte) { scratch += static_cast<char>(byte); };
  if (code < 0x80) {
    put(code);
  } else if (code < 0x800) {
    put(0xC0 | code >> 6);
    put(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    put(0xE0 | code >> 12);
    put(0x80 | (code >> 6 & 0x3F));
    put(0x80 | (code & 0x3F));
  } else {
    put(0xF0 | code >> 18);
    put(0x80 | (code >> 12 & 0x3F));
    put(0x80 | (code >> 6 & 0x3F));
    put(0x80 | (code & 0x3F));
  }
  return true;
}

inline bool Scan::number(std::string_view& token) {
  skip_space();
  const char* start = p_;
  if (p_ != end_ && *p_ == '-') ++p_;
  if (p_ == end_ || !digit(*p_)) return false;
  if (*p_ == '0')
    ++p_;
  else
    while (p_ != end_ && digit(*p_)) ++p_;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    while (p_ != end_ && digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    const char* exponent = p_;
    while (p_ != end_ && digit(*p_)) ++p_;
    if (p_ == exponent || p_ - exponent > 2) return false;
  }
  token = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return token.size() <= max_number;
}

template <class On>
bool Scan::object(On on) {
  bool empty;
  if (!open('{', '}', empty)) return false;
  if (empty) return true;
  for (;;) {
    skip_space();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    std::string_view key;
    if (!read_string(key_scratch_, key)) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    if (!on(key)) return false;
    switch (after('}')) {
      case After::more: continue;
      case After::closed: --depth_; return true;
      case After::bad: return false;
    }
  }
}

template <class On>
bool Scan::array(On on) {
  bool empty;
  if (!open('[', ']', empty)) return false;
  if (empty) return true;
  for (;;) {
    if (!on()) return false;
    switch (after(']')) {
      case After::more: continue;
      case After::closed: --depth_; return true;
      case After::bad: return false;
    }
  }
}

inline bool Scan::skip() {
  switch (next()) {
    case Kind::object: return object([this](std::string_view) { return skip(); });
    case Kind::array: return array([this] { return skip(); });
    case Kind::string: {
      std::string_view s;
      return string(s);
    }
    case Kind::number: {
      std::string_view n;
      return number(n);
    }
    case Kind::boolean: {
      bool b;
      return boolean(b);
    }
    case Kind::null: return null();
    case Kind::none: return false;
  }
  return false;
}

}  // namespace halvane::json
