/*
 * Turns a format name into its number code, a colour text into a number, and a computed double
 * into the text the summary shows. shown_number picks the display from marks in the code and
 * passes currency and grouped codes to thousands, which rounds through fixed before it groups. No
 * state is kept between calls.
 */
#include "tools/office/xlsx_style.hpp"

#include <cmath>
#include <charconv>

#include "tools/office/cells.hpp"
#include "tools/office/formula/value.hpp"
#include "util/text.hpp"

namespace halvane::office::xlsx {
namespace {

// to_chars rounds from the exact binary value, ties to even, and never
// looks at the process locale.
std::string fixed(double value, unsigned decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out(std::size_t{330} + decimals, '\0');  // 309 digits before the point at most
  auto r = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed,
                         static_cast<int>(decimals));
  out.resize(static_cast<std::size_t>(r.ptr - out.data()));
  return out;
}

}  // namespace

std::string number_format(std::string_view text) {
  std::string name(text::trim(text));
  if (name.empty()) return std::string(text);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name == "currency" || name == "money") return "$#,##0.00";
  if (name == "percent" || name == "percentage") return "0.0%";
  if (name == "integer" || name == "number") return "#,##0";
  if (name == "decimal") return "#,##0.00";
  if (name == "date") return "yyyy-mm-dd";
  if (name == "datetime") return "yyyy-mm-dd hh:mm";
  return std::string(text);
}

std::optional<std::uint32_t> rgb(std::string_view text) {
  auto hex = hex_color(text);
  if (!hex) return std::nullopt;
  std::uint32_t v = 0;
  std::from_chars(hex->data(), hex->data() + hex->size(), v, 16);
  return v;
}

std::string thousands(double value, unsigned decimals) {
  // Rounding comes before grouping, so a carry has its digit in place when the commas go in:
  // 999.996 at 2 decimals is "1000.00", then "1,000.00".
  std::string digits = fixed(std::fabs(value), decimals);
  std::size_t dot = digits.find('.');
  std::string whole = digits.substr(0, dot);
  std::string rest = dot == std::string::npos ? "" : digits.substr(dot);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // For "1234567" the commas fall before i = 1 (6 digits left) and i = 4 (3 left).
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  // The sign follows the unrounded value: -0.001 at 2 decimals gives "-0.00", while -0.0 is not
  // below zero and gives "0.00".
  return (value < 0 ? "-" : "") + grouped + rest;
}

std::string shown_number(double value, std::string_view format) {
  auto has = [&](std::string_view s) { return format.find(s) != std::string_view::npos; };
  // The order matters: "$#,##0.00" also contains "0.00" and "#,##0", so the currency marks go
  // before both, and "0.00" before "#,##0" to keep the decimals.
  if (has("%")) return fixed(value * 100, 1) + "%";
  if (has("$")) return "$" + thousands(value, 2);
  if (has("£")) return "£" + thousands(value, 2);
  if (has("€")) return "€" + thousands(value, 2);
  if (has("0.00")) return thousands(value, 2);
  if (has("#,##0")) return thousands(value, 0);
  return formula::fmt_num(value);
}

}  // namespace halvane::office::xlsx
