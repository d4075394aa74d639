#pragma once
// The values formulas compute, their conversions, comparison and the two
// ways a value becomes text (shown to the model, cached in the file).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvane::formula {

// The four error values the evaluator produces.
enum class Error { Value, Div0, Num, Cycle };

// "#VALUE!", "#DIV/0!", "#NUM!" or "#CYCLE!".
std::string_view error_text(Error e);

// One value: a number, a text, a boolean, empty (an empty or missing cell)
// or an error.
class Val {
 public:
  Val() = default;  // empty
  Val(double n) : v_(n) {}
  Val(std::string s) : v_(std::move(s)) {}
  Val(const char* s) : v_(std::string(s)) {}
  Val(bool b) : v_(b) {}
  Val(Error e) : v_(e) {}
  static Val empty() { return Val(); }

  bool is_number() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_empty() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_error() const { return std::holds_alternative<Error>(v_); }

  // Accessors for the kind the caller has checked.
  double number() const { return std::get<double>(v_); }
  const std::string& str() const { return std::get<std::string>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  Error error() const { return std::get<Error>(v_); }

  // Number → itself; text → read as a number or #VALUE!; boolean → 1 or 0;
  // empty → 0; error → itself. The result is a number or an error.
  Val num() const;
  // Number → fmt_num; boolean → TRUE/FALSE; empty → ""; error → its text.
  std::string text() const;
  // The value as a truth value (a boolean) or an error.
  Val truthy() const;
  // The cached result text stored with the formula in the file.
  std::string cached() const;
  // Whether that text may be stored as a numeric result: only finite
  // numbers. NaN, inf, texts, booleans and errors (#CYCLE! is no error code
  // a spreadsheet knows) go in as text, or the file would be reported damaged.
  bool caches_as_number() const;

  friend bool operator==(const Val&, const Val&) = default;

 private:
  std::variant<std::monostate, double, std::string, bool, Error> v_;
};

// What an expression yields: one value, or a range of values (row by row).
class Arg {
 public:
  Arg(Val v) : v_(std::move(v)) {}
  static Arg range(std::vector<Val> values) { return Arg(std::move(values), 0); }

  bool is_range() const { return std::holds_alternative<std::vector<Val>>(v_); }
  // A single value, or a range of exactly one; anything else is #VALUE!.
  Val one() const&;
  Val one() &&;
  // A range's values, or a single value as a list of one.
  std::vector<Val> values() const;
  // The same values, without copying.
  std::span<const Val> view() const {
    if (auto* r = std::get_if<std::vector<Val>>(&v_)) return *r;
    return {&std::get<Val>(v_), 1};
  }
  // Calls f for each value without copying.
  template <class F>
  void each(F&& f) const {
    if (auto* r = std::get_if<std::vector<Val>>(&v_)) {
      for (const Val& v : *r) f(v);
    } else {
      f(std::get<Val>(v_));
    }
  }
  std::size_t size() const {
    auto* r = std::get_if<std::vector<Val>>(&v_);
    return r ? r->size() : 1;
  }

 private:
  Arg(std::vector<Val> r, int) : v_(std::move(r)) {}
  std::variant<Val, std::vector<Val>> v_;
};

// A text read as a decimal number: trimmed of Unicode white space, then an
// optional sign and digits with at most one ".", an optional exponent, or
// inf, infinity, nan in any case. Nothing for anything else.
std::optional<double> read_number(std::string_view text);

// A number in plain positional notation from its shortest round-trip digits,
// never with an exponent: 1e21 gives "1000000000000000000000", 1e-7
// "0.0000001", 12345678901234567000 itself (not its binary value's
// ...568 digits); "-0", "NaN", "inf" and "-inf" as they are.
std::string positional(double x);

// A number as shown in texts: whole numbers below 1e15 as digits, anything
// else with six decimals, trailing zeros and "." removed.
std::string fmt_num(double x);

// The comparison rule: texts case-blind and greater than every non-text,
// the rest as numbers (NaN equal to everything). op is one of
// "=", "<>", "<", "<=", ">", ">="; the result is a boolean or the first error.
Val compare(const Val& left, const Val& right, std::string_view op);

// Full Unicode case mapping of UTF-8 text (ill-formed bytes read as U+FFFD).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// The number of Unicode characters (each ill-formed byte sequence counts as one).
std::size_t char_count(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_space(char32_t c);

}  // namespace halvane::formula
