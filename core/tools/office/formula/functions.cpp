/*
 * Looks up a spreadsheet function by name, checks the number of arguments and computes the result.
 * Failures inside a function come back as error values; call returns nothing only for an unknown
 * name or a wrong argument count. Arguments are read in two main ways: each_value hands over all
 * values unchanged, while numbers converts single arguments but takes from ranges only what
 * already is a number. The conditional functions read their condition through Criterion, which is
 * parsed once and then applied to many values.
 */
#include "tools/office/formula/functions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

namespace halvane::formula {
namespace {

using Args = std::vector<Arg>;
using Fn = Val (*)(Args&);

constexpr int kAny = -1;

// An argument as a number. A text that reads as infinity or NaN ("inf",
// "nan", "1e999") is #NUM!: a spreadsheet value is never either.
Val arg_number(const Val& v) {
  Val n = v.num();
  // Only texts are checked. A NaN or infinity that was computed, such as the result of SQRT(-4),
  // passes through as a number.
  if (v.is_text() && n.is_number() && !std::isfinite(n.number())) return Error::Num;
  return n;
}

// Flattening: every value of every argument, in order.
template <class F>
void each_value(const Args& args, F&& f) {
  for (const Arg& a : args) a.each(f);
}

// Negative zero is the neutral start of a sum: -0.0 + -0.0 stays -0.0, while starting at 0.0 would
// lose the sign. An empty list therefore sums to -0.0.
double sum_from_negative_zero(const std::vector<double>& xs) {
  double s = -0.0;
  for (double x : xs) s += x;
  return s;
}

// Only the chosen branch is looked at, so an error in the other one does not matter:
// IF(TRUE,1,1/0) is 1. Without a third argument a false condition gives FALSE.
Val f_if(Args& a) {
  Val c = a[0].one().truthy();
  if (c.is_error()) return c;
  if (c.boolean()) return std::move(a[1]).one();
  return a.size() == 3 ? std::move(a[2]).one() : Val(false);
}

// The truth values of the non-empty values, or the first error met.
std::variant<std::vector<bool>, Val> truths(const Args& args) {
  std::vector<bool> out;
  std::optional<Val> err;
  each_value(args, [&](const Val& v) {
    // The walk cannot be broken off from here, so once an error is held the remaining values are
    // skipped. This keeps the first error rather than the last.
    if (err || v.is_empty()) return;
    Val t = v.truthy();
    if (t.is_error()) {
      err = std::move(t);
    } else {
      out.push_back(t.boolean());
    }
  });
  if (err) return std::move(*err);
  return out;
}

Val f_and(Args& a) {
  auto t = truths(a);
  if (auto* e = std::get_if<Val>(&t)) return *e;
  auto& b = std::get<std::vector<bool>>(t);
  // Without any truth value all_of is true, so AND() and AND over empty cells are TRUE; any_of in
  // f_or gives FALSE for the same input.
  return std::all_of(b.begin(), b.end(), [](bool x) { return x; });
}

Val f_or(Args& a) {
  auto t = truths(a);
  if (auto* e = std::get_if<Val>(&t)) return *e;
  auto& b = std::get<std::vector<bool>>(t);
  return std::any_of(b.begin(), b.end(), [](bool x) { return x; });
}

Val f_not(Args& a) {
  Val t = a[0].one().truthy();
  if (t.is_error()) return t;
  return !t.boolean();
}

// Runs f over the numbers of the arguments, or passes on the reading's error.
template <class F>
Val over_numbers(const Args& a, F&& f) {
  auto n = numbers(a);
  if (auto* e = std::get_if<Val>(&n)) return *e;
  return f(std::get<std::vector<double>>(n));
}

Val f_sum(Args& a) {
  return over_numbers(a, [](const std::vector<double>& xs) { return Val(sum_from_negative_zero(xs)); });
}

Val f_product(Args& a) {
  return over_numbers(a, [](const std::vector<double>& xs) {
    // Starting at 1 also makes 1 the product of no numbers.
    double p = 1;
    for (double x : xs) p *= x;
    return Val(p);
  });
}

Val f_average(Args& a) {
  return over_numbers(a, [](const std::vector<double>& xs) {
    if (xs.empty()) return Val(Error::Div0);
    return Val(sum_from_negative_zero(xs) / static_cast<double>(xs.size()));
  });
}

// The smallest or largest number, 0 for none; fmin and fmax pass over NaN
// unless both are NaN.
template <double (*Pick)(double, double)>
Val extreme(Args& a) {
  return over_numbers(a, [](const std::vector<double>& xs) {
    if (xs.empty()) return Val(0.0);
    // Starting from the first number, not from 0, keeps MIN(3,1) from becoming 0. A leading NaN is
    // replaced by the next real number.
    double m = xs[0];
    for (double x : xs) m = Pick(m, x);
    return Val(m);
  });
}

double pick_min(double x, double y) { return std::fmin(x, y); }
double pick_max(double x, double y) { return std::fmax(x, y); }

Val f_median(Args& a) {
  // The list is taken by value because sorting reorders it.
  return over_numbers(a, [](std::vector<double> xs) {
    if (xs.empty()) return Val(Error::Num);
    if (xs.size() == 1) return Val(xs[0]);
    // NaN has no place in a numeric order; putting every NaN after all
    // numbers keeps the comparison a strict weak order.
    std::stable_sort(xs.begin(), xs.end(), [](double x, double y) {
      if (std::isnan(x)) return false;
      return std::isnan(y) || x < y;
    });
    std::size_t n = xs.size();
    if (n % 2 == 1) return Val(xs[n / 2]);
    // The mean of the two middle values: 1, 2, 3, 10 has n = 4, so indexes 1 and 2 give (2 + 3) *
    // 0.5 = 2.5.
    return Val((xs[n / 2 - 1] + xs[n / 2]) * 0.5);
  });
}

Val f_count(Args& a) {
  double n = 0;
  // Nothing is converted here, not even a single argument: the text "3" and TRUE are not counted.
  each_value(a, [&](const Val& v) { n += v.is_number() ? 1 : 0; });
  return n;
}

Val f_counta(Args& a) {
  double n = 0;
  // Errors and empty texts count too; only truly empty values do not.
  each_value(a, [&](const Val& v) { n += v.is_empty() ? 0 : 1; });
  return n;
}

template <class F>
Val unary_number(Args& a, F&& f) {
  Val x = arg_number(a[0].one());
  if (x.is_error()) return x;
  return f(x.number());
}

Val f_abs(Args& a) {
  return unary_number(a, [](double x) { return Val(std::fabs(x)); });
}

Val f_sqrt(Args& a) {
  // A negative number gives NaN, which is returned as a number and not as an error.
  return unary_number(a, [](double x) { return Val(std::sqrt(x)); });
}

// 10 to the power d by repeated squaring, so the last bits follow the
// usual integer-power routine rather than pow().
double ten_to(std::int64_t d) {
  bool recip = d < 0;
  // Negating d cannot overflow, because rounding limits it to the 32-bit range first.
  std::uint64_t n = static_cast<std::uint64_t>(recip ? -d : d);
  double base = 10.0, r = 1.0;
  while (true) {
    if (n & 1) r *= base;
    n >>= 1;
    // Leaving before the last squaring avoids a useless one. For d = -2, n = 2 skips the first
    // bit, base becomes 100, r becomes 100, and the result is 1 / 100.
    if (n == 0) break;
    base *= base;
  }
  return recip ? 1.0 / r : r;
}

template <class F>
Val rounding(Args& a, F&& f) {
  Val x = arg_number(a[0].one());
  if (x.is_error()) return x;
  // The number is checked before the digits, so its error wins: ROUND("x",1/0) is #VALUE!, not
  // #DIV/0!.
  Val d = arg_number(a[1].one());
  if (d.is_error()) return d;
  double dv = d.number();
  std::int64_t digits = 0;
  if (!std::isnan(dv)) {
    // The limits come before the cast, since casting a double that does not fit the integer type
    // is undefined. A NaN would pass clamp unchanged, so it is kept out and leaves the digits at
    // 0.
    dv = std::clamp(dv, -2147483648.0, 2147483647.0);
    digits = static_cast<std::int64_t>(std::trunc(dv));
  }
  double s = ten_to(digits);
  // ROUND(1234.5678,-2) scales by 0.01 to 12.345678, rounds to 12 and divides back to 1200. With
  // 400 digits the scale is infinite, and infinity divided by infinity gives NaN.
  return f(x.number() * s) / s;
}

Val f_round(Args& a) {
  return rounding(a, [](double v) { return std::round(v); });
}

Val f_roundup(Args& a) {
  // Rounds away from zero on both sides: -1.21 to one digit is -12.1 scaled, floor makes it -13,
  // and the result is -1.3.
  return rounding(a, [](double v) { return v >= 0 ? std::ceil(v) : std::floor(v); });
}

Val f_rounddown(Args& a) {
  return rounding(a, [](double v) { return std::trunc(v); });
}

// Counts characters, not bytes. An error is measured by its text, so LEN(1/0) is 7 for "#DIV/0!".
Val f_len(Args& a) { return static_cast<double>(char_count(a[0].one().text())); }

Val f_upper(Args& a) { return to_upper(a[0].one().text()); }

Val f_lower(Args& a) { return to_lower(a[0].one().text()); }

Val f_concat(Args& a) {
  std::string out;
  // Errors are written out as their text instead of ending the join, unlike with the & operator.
  each_value(a, [&](const Val& v) { out += v.is_text() ? v.str() : v.text(); });
  return out;
}

Val f_iferror(Args& a) {
  Val v = std::move(a[0]).one();
  if (v.is_error()) return std::move(a[1]).one();
  return v;
}

// The numbers selected by the criterion, walking the criteria list and the
// summed list side by side as far as the shorter reaches.
std::vector<double> selected(Args& a) {
  // The views refer to the values held in the arguments, so nothing may be moved out of them while
  // the views are in use.
  std::span<const Val> crit = a[0].view();
  Val criterion = a[1].one();
  std::span<const Val> summed = a.size() == 3 ? a[2].view() : crit;
  std::vector<double> out;
  std::size_t n = std::min(crit.size(), summed.size());
  Criterion match(criterion);
  for (std::size_t i = 0; i < n; ++i) {
    // Only numbers are collected, even if another kind of value meets the criterion. With criteria
    // 1, 2, 3, the criterion ">1" and summed values 10, 20, the walk ends after two pairs and
    // yields just 20.
    if (summed[i].is_number() && match(crit[i])) out.push_back(summed[i].number());
  }
  return out;
}

Val f_sumif(Args& a) { return sum_from_negative_zero(selected(a)); }

Val f_averageif(Args& a) {
  std::vector<double> xs = selected(a);
  if (xs.empty()) return Error::Div0;
  return sum_from_negative_zero(xs) / static_cast<double>(xs.size());
}

Val f_countif(Args& a) {
  Criterion match(a[1].one());
  double n = 0;
  a[0].each([&](const Val& v) { n += match(v) ? 1 : 0; });
  return n;
}

// Val::num, except that unreadable texts and errors count as 0; a text
// that reads as infinity or NaN sets `non_finite`.
double lenient_number(const Val& v, bool& non_finite) {
  Val n = arg_number(v);
  // The is_text test separates a text such as "inf" from a cell that already holds #NUM!; the
  // latter simply counts as 0.
  if (n.is_error() && n.error() == Error::Num && v.is_text()) non_finite = true;
  return n.is_number() ? n.number() : 0.0;
}

Val f_sumproduct(Args& a) {
  std::vector<std::span<const Val>> lists;
  lists.reserve(a.size());
  for (const Arg& x : a) lists.push_back(x.view());
  for (const auto& l : lists) {
    // Only the number of values is compared. lists[0] exists because the table demands at least
    // one argument.
    if (l.size() != lists[0].size()) return Error::Value;
  }
  double sum = -0.0;
  bool non_finite = false;
  for (std::size_t i = 0; i < lists[0].size(); ++i) {
    double p = 1;
    for (const auto& l : lists) p *= lenient_number(l[i], non_finite);
    sum += p;
  }
  // Checked after the whole walk, so one non-finite text makes the result #NUM! even where its
  // product would have been 0.
  if (non_finite) return Error::Num;
  return sum;
}

struct Builtin {
  Fn fn;
  int min_args;
  int max_args;  // kAny: no upper bound
};

// Built at the first call and kept from then on. The keys are views of string literals, which live
// as long as the program. They are upper case and matched exactly, so callers must pass the name
// in upper case.
const std::unordered_map<std::string_view, Builtin>& table() {
  static const std::unordered_map<std::string_view, Builtin> t = {
      {"IF", {f_if, 2, 3}},
      {"AND", {f_and, 0, kAny}},
      {"OR", {f_or, 0, kAny}},
      {"NOT", {f_not, 1, 1}},
      {"SUM", {f_sum, 0, kAny}},
      {"PRODUCT", {f_product, 0, kAny}},
      {"AVERAGE", {f_average, 0, kAny}},
      {"MIN", {extreme<pick_min>, 0, kAny}},
      {"MAX", {extreme<pick_max>, 0, kAny}},
      {"MEDIAN", {f_median, 0, kAny}},
      {"COUNT", {f_count, 0, kAny}},
      {"COUNTA", {f_counta, 0, kAny}},
      {"ABS", {f_abs, 1, 1}},
      {"SQRT", {f_sqrt, 1, 1}},
      {"ROUND", {f_round, 2, 2}},
      {"ROUNDUP", {f_roundup, 2, 2}},
      {"ROUNDDOWN", {f_rounddown, 2, 2}},
      {"LEN", {f_len, 1, 1}},
      {"UPPER", {f_upper, 1, 1}},
      {"LOWER", {f_lower, 1, 1}},
      {"CONCAT", {f_concat, 0, kAny}},
      {"CONCATENATE", {f_concat, 0, kAny}},
      {"IFERROR", {f_iferror, 2, 2}},
      {"SUMIF", {f_sumif, 2, 3}},
      {"AVERAGEIF", {f_averageif, 2, 3}},
      {"COUNTIF", {f_countif, 2, 2}},
      {"SUMPRODUCT", {f_sumproduct, 1, kAny}},
  };
  return t;
}

}  // namespace

std::optional<Val> call(std::string_view name, std::vector<Arg> args) {
  auto it = table().find(name);
  if (it == table().end()) return std::nullopt;
  const Builtin& e = it->second;
  // The count is capped at the largest int before the cast, so a huge list cannot turn into a
  // negative number.
  int n = static_cast<int>(std::min<std::size_t>(args.size(), std::numeric_limits<int>::max()));
  if (n < e.min_args || (e.max_args != kAny && n > e.max_args)) return std::nullopt;
  // The arguments were taken by value, so a function may move values out of them.
  return e.fn(args);
}

std::variant<std::vector<double>, Val> numbers(const std::vector<Arg>& args) {
  std::vector<double> out;
  for (const Arg& a : args) {
    // The same value counts differently by its origin: a single text "3" is converted to 3, but a
    // text "4" or TRUE inside a range is passed over. A single empty value counts as 0, whereas in
    // a range it adds nothing.
    if (a.is_range()) {
      std::optional<Val> err;
      a.each([&](const Val& v) {
        if (err) return;
        if (v.is_error()) {
          err = v;
        } else if (v.is_number()) {
          out.push_back(v.number());
        }
      });
      if (err) return std::move(*err);
    } else {
      Val n = arg_number(a.one());
      if (n.is_error()) return n;
      out.push_back(n.number());
    }
  }
  return out;
}

Criterion::Criterion(const Val& criterion) {
  std::string text = criterion.text();
  std::string_view t = text;
  std::size_t skip = 0;
  // The two-character operators must be tried first; otherwise "<=5" would be taken as "<" with
  // the operand "=5".
  if (t.size() >= 2 && (t.starts_with("<=") || t.starts_with(">=") || t.starts_with("<>"))) {
    skip = 2;
  } else if (!t.empty() && (t[0] == '<' || t[0] == '=' || t[0] == '>')) {
    skip = 1;
  }
  op_ = skip ? std::string(t.substr(0, skip)) : std::string("=");
  std::string_view operand = t.substr(skip);
  // The operand decides how values are compared later: "<>5" gives the operator "<>" and the
  // number 5, while "apple" gives "=" and a text.
  if (auto n = read_number(operand)) {
    numeric_ = true;
    target_ = *n;
  } else {
    target_ = std::string(operand);
  }
}

bool Criterion::operator()(const Val& value) const {
  // Against a number, a text, an empty value or an error can match only through "<>". So an empty
  // cell does not meet "=0", although it counts as 0 in arithmetic.
  if (numeric_ && (value.is_text() || value.is_empty() || value.is_error()) && op_ != "<>") return false;
  Val r = compare(value, target_, op_);
  // A comparison with an error does not yield a truth value, so an error matches nothing, not even
  // with "<>".
  return r.is_bool() && r.boolean();
}

bool matches(const Val& value, const Val& criterion) { return Criterion(criterion)(value); }

}  // namespace halvane::formula
