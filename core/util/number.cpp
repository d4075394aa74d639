#include "util/number.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <system_error>

#include <locale.h>

namespace halvane::number {
namespace {

template <class F>
std::optional<F> read(std::string_view text) {
  std::string_view s = text;
  // from_chars takes a minus sign but no plus sign.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  F out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc()) return out;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // from_chars leaves the value alone out of range; strtod in the C locale
  // says which way it went (infinity or zero, keeping the sign).
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  std::string copy(s);
  if constexpr (sizeof(F) == sizeof(float)) return strtof_l(copy.c_str(), nullptr, c_locale);
  else return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> read_f64(std::string_view text) { return read<double>(text); }
std::optional<float> read_f32(std::string_view text) { return read<float>(text); }

std::string fixed(double value, int decimals) {
  // The longest fixed text of a double is 309 integer digits plus the
  // decimals asked for; more than 400 of those are never meant.
  char buf[720];
  const int places = std::clamp(decimals, 0, 400);
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, places);
  if (ec != std::errc()) return {};
  return std::string(buf, ptr);
}

}  // namespace halvane::number
