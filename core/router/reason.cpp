#include "router/reason.hpp"

#include <array>
#include <cmath>

#include "util/number.hpp"

namespace halvane::router {

std::string percent_text(float confidence) {
  const float percent = confidence * 100.0f;
  if (std::isnan(percent)) return "NaN";
  if (std::isinf(percent)) return percent > 0 ? "inf" : "-inf";
  // nearbyint follows the default rounding mode: nearest, ties to even.
  const float rounded = std::nearbyint(percent);
  return number::fixed(static_cast<double>(rounded), 0);
}

std::string_view difficulty_word(float complexity) {
  static constexpr std::array<std::string_view, 5> words{"trivial", "simple", "moderate", "hard", "expert"};
  if (!(complexity > 0.0f)) return words[0];
  const float rounded = std::round(complexity);
  if (rounded >= 4.0f) return words[4];
  return words[static_cast<std::size_t>(rounded)];
}

std::string classified_reason(const types::Classification& classification, std::string_view chosen_name) {
  std::string out(record::enum_name(classification.category));
  out += " (";
  out += percent_text(classification.confidence);
  out += "%), ";
  out += difficulty_word(classification.complexity);
  out += " \u2192 ";
  out += chosen_name;
  return out;
}

std::string unclassified_reason(bool classifier_failed, std::string_view chosen_name) {
  std::string out = classifier_failed ? "classification failed \u2192 " : "router model not installed \u2192 ";
  out += chosen_name;
  return out;
}

}  // namespace halvane::router
