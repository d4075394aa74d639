#include "tools/office/xlsx_style.hpp"

#include <cmath>
#include <cstdio>

#include "tools/office/cells.hpp"
#include "tools/office/formula/value.hpp"
#include "util/text.hpp"

namespace halvane::office::xlsx {
namespace {

// printf's "%.*f" rounds from the exact binary value, ties to even.
std::string fixed(double value, unsigned decimals) {
  int n = std::snprintf(nullptr, 0, "%.*f", static_cast<int>(decimals), value);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", static_cast<int>(decimals), value);
  out.pop_back();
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
  return static_cast<std::uint32_t>(std::stoul(*hex, nullptr, 16));
}

std::string thousands(double value, unsigned decimals) {
  std::string digits = fixed(std::fabs(value), decimals);
  std::size_t dot = digits.find('.');
  std::string whole = digits.substr(0, dot);
  std::string rest = dot == std::string::npos ? "" : digits.substr(dot);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  return (value < 0 ? "-" : "") + grouped + rest;
}

std::string shown_number(double value, std::string_view format) {
  auto has = [&](std::string_view s) { return format.find(s) != std::string_view::npos; };
  if (has("%")) return fixed(value * 100, 1) + "%";
  if (has("$")) return "$" + thousands(value, 2);
  if (has("£")) return "£" + thousands(value, 2);
  if (has("€")) return "€" + thousands(value, 2);
  if (has("0.00")) return thousands(value, 2);
  if (has("#,##0")) return thousands(value, 0);
  return formula::fmt_num(value);
}

}  // namespace halvane::office::xlsx
