#pragma once
// Number formats, colours and the digit grouping the spreadsheet writer uses
// when it tells the model a computed number.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::office::xlsx {

// A format name ("currency", " Percent ") gives its code ("$#,##0.00",
// "0.0%"); any other text is itself a code and comes back unchanged.
std::string number_format(std::string_view text);

// "#1f4e79" or "1F4E79" gives 0x1F4E79; other forms give nothing.
std::optional<std::uint32_t> rgb(std::string_view text);

// The value with `decimals` digits (rounded from the stored double, exact
// ties to even) and "," between groups of three: (-1234.5, 2) "-1,234.50".
std::string thousands(double value, unsigned decimals);

// How the summary shows a computed number under the cell's number format
// (empty for none): "12.5%", "$1,234.50", "1,235", or the plain number.
std::string shown_number(double value, std::string_view format);

}  // namespace halvane::office::xlsx
