#include "util/text.hpp"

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
  s = trim_start(s);
  while (!s.empty()) {
    std::size_t end = 0;
    while (end < s.size() && space_at_start(s.substr(end)) == 0) ++end;
    if (!out.empty()) out += ' ';
    out.append(s.substr(0, end));
    s = trim_start(s.substr(end));
  }
  return out;
}

}  // namespace halvane::text
