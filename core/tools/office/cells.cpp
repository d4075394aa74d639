/*
 * Converts between spreadsheet-style text and zero-based numbers, and normalises hex colours.
 * parse_range cuts at the first colon, gives each half to parse_cell and then sorts the corners;
 * col_name goes the other way, from index to letters.
 */
#include "tools/office/cells.hpp"

#include <algorithm>

#include "tools/office/text.hpp"

namespace halvane::office {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string col_name(std::uint16_t col) {
  std::string letters;
  unsigned n = col;
  // There is no zero digit, hence the "- 1" on each carry: 702 gives "A" and leaves 26, which
  // gives "A" and leaves 0, which gives the last "A". Letters come out last first.
  for (;;) {
    letters += static_cast<char>('A' + n % 26);
    if (n < 26) break;
    n = n / 26 - 1;
  }
  std::reverse(letters.begin(), letters.end());
  return letters;
}

std::optional<CellRef> parse_cell(std::string_view text) {
  std::string ref;
  for (char c : trim(text))
    if (c != '$') ref += c;
  auto digit = std::find_if(ref.begin(), ref.end(), is_digit);
  if (digit == ref.end() || digit == ref.begin()) return std::nullopt;
  std::size_t letters = static_cast<std::size_t>(digit - ref.begin());
  // Three letters reach at most 18278 (ZZZ), so col cannot overflow before the range check.
  if (letters > 3) return std::nullopt;
  std::uint32_t col = 0;
  for (std::size_t i = 0; i < letters; ++i) {
    if (!is_letter(ref[i])) return std::nullopt;
    col = col * 26 + static_cast<std::uint32_t>(upper(ref[i]) - 'A' + 1);
  }
  if (col < 1 || col > 16384) return std::nullopt;
  std::uint64_t row = 0;
  for (std::size_t i = letters; i < ref.size(); ++i) {
    if (!is_digit(ref[i])) return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    // Checked after each digit, so the 64-bit row cannot wrap however many digits follow.
    if (row > UINT32_MAX) return std::nullopt;
  }
  if (row < 1) return std::nullopt;
  return CellRef{static_cast<std::uint32_t>(row - 1), static_cast<std::uint16_t>(col - 1)};
}

std::optional<Range> parse_range(std::string_view text) {
  std::size_t colon = text.find(':');
  // Without a colon the count is npos and substr takes the whole text.
  auto a = parse_cell(text.substr(0, colon));
  auto b = colon == std::string_view::npos ? a : parse_cell(text.substr(colon + 1));
  if (!a || !b) return std::nullopt;
  return Range{std::min(a->row, b->row), std::min(a->col, b->col), std::max(a->row, b->row),
               std::max(a->col, b->col)};
}

std::optional<std::string> hex_color(std::string_view text) {
  std::string_view t = trim(text);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  if (t.size() != 6) return std::nullopt;
  std::string out;
  for (char c : t) {
    bool hex = is_digit(c) || (upper(c) >= 'A' && upper(c) <= 'F');
    if (!hex) return std::nullopt;
    out += upper(c);
  }
  return out;
}

}  // namespace halvane::office
