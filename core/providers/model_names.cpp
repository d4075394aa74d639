#include "providers/model_names.hpp"

#include <string>

#include "util/number.hpp"
#include "util/text.hpp"

namespace halvane::providers {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<float> parse_run(std::string_view run) {
  int points = 0, digits = 0;
  for (char c : run) (c == '.' ? points : digits) += 1;
  if (points > 1 || digits == 0) return std::nullopt;
  return number::read_f32(run);
}
}  // namespace

std::optional<float> params_from_name(std::string_view name) {
  const std::string lower = halvane::text::ascii_lower(name);
  std::optional<float> best;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] != 'b') continue;
    std::size_t start = i;
    while (start > 0 && (is_digit(lower[start - 1]) || lower[start - 1] == '.')) --start;
    if (start == i) continue;
    if (start > 0 && lower[start - 1] == 'a') continue;
    auto value = parse_run(std::string_view(lower).substr(start, i - start));
    if (value && (!best || *value > *best)) best = value;
  }
  return best;
}

}  // namespace halvane::providers
