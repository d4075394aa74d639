/*
 * Trims Unicode white space from both ends of UTF-8 text without copying: the result is a view
 * into the argument's bytes. Each end is examined one whole character at a time, decoded and
 * tested, and trimming stops at the first character that is malformed or not white space.
 */
#include "tools/text.hpp"

#include <cstddef>

#include "util/utf8.hpp"

namespace halvane::tools::text {

namespace {

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence at s[i] of length n.
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  // Bytes go through unsigned char so that values from 0x80 up don't turn negative. C2 A0 gives
  // (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = utf8::sequence_length(s, begin);
    if (n == 0 || !white_space(decode(s, begin, n))) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes to find where the last character begins,
    // never into what was trimmed at the front.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = utf8::sequence_length(s, start);
    // The sequence must end exactly at end. For a space followed by a stray 0x80 the length is 1
    // but the span is 2, so both bytes stay.
    if (n != end - start || !white_space(decode(s, start, n))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace halvane::tools::text
