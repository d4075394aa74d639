#include "util/text.hpp"

#include "util/utf8.hpp"

namespace halvane::text {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view two : {"\u0085", "\u00A0"})
    if (s.starts_with(two)) return 2;
  for (std::string_view three : {"\u1680", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"})
    if (s.starts_with(three)) return 3;
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
    const auto t = static_cast<unsigned char>(s[2]);
    if (t >= 0x80 && t <= 0x8A) return 3;  // U+2000 to U+200A
  }
  return 0;
}

std::size_t space_at_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at_start(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view trim_start(std::string_view s) {
  while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (std::size_t n = space_at_end(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool blank(std::string_view s) { return trim_start(s).empty(); }

std::string collapse_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_collapsed(out, s);
  return out;
}

void append_collapsed(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  bool pending_space = false;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t w = space_at_start(s.substr(i))) {
      pending_space = out.size() > start;
      i += w;
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    // Copy the run up to the next byte that may start white space: ASCII
    // controls and the space, and the lead bytes of the others (U+0085,
    // U+00A0; U+1680; U+2000 to U+205F; U+3000).
    std::size_t j = i + 1;
    while (j < s.size()) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c <= ' ' || c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3) break;
      ++j;
    }
    out.append(s, i, j - i);
    i = j;
  }
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string encode(std::string_view s, bool space_as_plus) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

std::string decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (plus_as_space && c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view s) { return encode(s, false); }
std::string form_encode(std::string_view s) { return encode(s, true); }
std::string percent_decode(std::string_view s) { return decode(s, false); }
std::string form_decode(std::string_view s) { return utf8::repair(decode(s, true)); }

}  // namespace halvane::text
