#pragma once
// A1-style cell references, ranges and column letters, and hex colours, as
// the spreadsheet and presentation writers read them from tool arguments.
// None of these words an error: an absent result is the caller's to explain.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::office {

// Zero-based: "A1" is {0, 0}, "C7" is {6, 2}.
struct CellRef {
  std::uint32_t row = 0;
  std::uint16_t col = 0;
  bool operator==(const CellRef&) const = default;
};

// Normalised so that first <= last for rows and for columns.
struct Range {
  std::uint32_t first_row = 0;
  std::uint16_t first_col = 0;
  std::uint32_t last_row = 0;
  std::uint16_t last_col = 0;
  bool operator==(const Range&) const = default;
};

// 0 gives "A", 25 "Z", 26 "AA", 16383 "XFD".
std::string col_name(std::uint16_t col);

// "$B$3", " b3 " and "B03" all read as {2, 1}. Columns run to XFD; rows have
// no upper limit beyond 32 bits, callers apply their own.
std::optional<CellRef> parse_cell(std::string_view text);

// "A1:C5", "C5:A1" or a single cell "B2" (both corners that cell).
std::optional<Range> parse_range(std::string_view text);

// "#1f4e79" gives "1F4E79"; only the six-digit form is taken.
std::optional<std::string> hex_color(std::string_view text);

}  // namespace halvane::office
