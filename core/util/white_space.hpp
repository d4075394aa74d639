#pragma once
// Unicode white space (the White_Space property) in UTF-8 text: trimming,
// and splitting at runs of it.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvane::utf8 {

// The length of the white-space character at the start of `s`, or 0.
inline std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE3\x80\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") ||
      starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F"))
    return 3;
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
    const auto t = static_cast<unsigned char>(s[2]);
    if (t >= 0x80 && t <= 0x8A) return 3;  // U+2000 to U+200A
  }
  return 0;
}

// The length of the white-space character that ends `s`, or 0.
inline std::size_t space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at(s.substr(s.size() - n)) == n) return n;
  return 0;
}

inline std::string_view trim_start(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  return s;
}

inline std::string_view trim_end(std::string_view s) {
  while (std::size_t n = space_before_end(s)) s.remove_suffix(n);
  return s;
}

inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

inline bool blank(std::string_view s) { return trim_start(s).empty(); }

// The words of `s` (what lies between runs of white space) joined by single
// blanks.
inline std::string collapse_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  s = trim_start(s);
  while (!s.empty()) {
    std::size_t end = 0;
    while (end < s.size() && space_at(s.substr(end)) == 0) ++end;
    if (!out.empty()) out += ' ';
    out.append(s.substr(0, end));
    s = trim_start(s.substr(end));
  }
  return out;
}

}  // namespace halvane::utf8
