#include "tokenizer/json_reader.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "util/number.hpp"

namespace halvane::tokenizer {

namespace {

using nlohmann::json;

const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int k = 0; k <= 308; ++k) t[k] = *number::read_f64("1e" + std::to_string(k));
    return t;
  }();
  return table;
}

class Reader : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  using Base::Base;
  bool number_float(json::number_float_t value, const json::string_t& text) {
    // The parser hands over the number's text with the C library's decimal
    // point in place of the full stop (a comma under a German locale), as
    // it reads it with strtod; put the full stop back.
    std::string c_text = text;
    for (char& c : c_text)
      if ((c < '0' || c > '9') && c != '-' && c != '+' && c != 'e' && c != 'E') c = '.';
    double v = reference_double(c_text);
    return Base::number_float(std::isfinite(v) ? v : value, text);
  }
};

}  // namespace

double reference_double(std::string_view s) {
  // JSON number text always reads; a value beyond a double's range becomes
  // infinity or zero, as it does there.
  const auto correct = [&] { return number::read_f64(s).value_or(0.0); };
  std::size_t i = 0;
  const bool negative = i < s.size() && s[i] == '-';
  if (negative) ++i;
  std::uint64_t significand = 0;
  long exponent = 0;
  auto digit = [&](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  auto push = [&](char c) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    significand = significand * 10 + d;
    return true;
  };
  // Twenty or more significant digits take another path there; they do not
  // occur in files written by a shortest-form writer, so read them exactly.
  for (; digit(i); ++i)
    if (!push(s[i])) return correct();
  if (i < s.size() && s[i] == '.') {
    for (++i; digit(i); ++i) {
      if (!push(s[i])) return correct();
      --exponent;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool minus = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    long e = 0;
    for (; digit(i); ++i) e = std::min(e * 10 + (s[i] - '0'), 100000L);
    exponent += minus ? -e : e;
  }
  double f = static_cast<double>(significand);
  for (;;) {
    unsigned long magnitude = exponent < 0 ? static_cast<unsigned long>(-exponent) : static_cast<unsigned long>(exponent);
    if (magnitude <= 308) {
      if (exponent >= 0)
        f *= powers_of_ten()[magnitude];
      else
        f /= powers_of_ten()[magnitude];
      break;
    }
    if (f == 0) break;
    if (exponent >= 0) return correct();  // out of range there
    f /= 1e308;
    exponent += 308;
  }
  return negative ? -f : f;
}

json read_json(std::string_view text) {
  json root;
  Reader reader(root, true);
  json::sax_parse(text.begin(), text.end(), &reader);
  return root;
}

}  // namespace halvane::tokenizer
