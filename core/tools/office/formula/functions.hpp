#pragma once
// The spreadsheet functions the evaluator computes itself.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/office/formula/value.hpp"

namespace halvane::formula {

// The function's value, or nothing when the name (upper case, "_XLFN."
// removed) is not one of ours or the number of arguments is not allowed.
std::optional<Val> call(std::string_view name, std::vector<Arg> args);

// The numbers of the arguments: number values of ranges (errors stop the
// reading), single values converted with Val::num. A list or the error met.
std::variant<std::vector<double>, Val> numbers(const std::vector<Arg>& args);

// Whether the value matches the criterion of SUMIF, AVERAGEIF and COUNTIF
// (an optional leading comparison, then a number or a text; no wildcards).
bool matches(const Val& value, const Val& criterion);

// A criterion read once, for matching many values.
class Criterion {
 public:
  explicit Criterion(const Val& criterion);
  bool operator()(const Val& value) const;

 private:
  std::string op_;
  Val target_;
  bool numeric_ = false;
};

}  // namespace halvane::formula
