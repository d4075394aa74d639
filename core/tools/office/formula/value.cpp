#include "tools/office/formula/value.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include "util/text.hpp"

namespace halvane::formula {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal text the grammar has accepted, read to the nearest double; values
// beyond the range of a double become infinity or zero as strtod gives them.
double decimal(std::string_view digits) {
  double out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) return out;
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string copy(digits);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

std::string positional(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The shortest digits that read back as x, placed without an exponent:
  // beyond them a large number is filled with zeros, not with the digits of
  // its exact binary value.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view ex = sci.substr(e + 1);
  if (ex.front() == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp);
  // digits d1 d2 ... dn stand for d1.d2...dn × 10^exp.
  const int n = static_cast<int>(digits.size());
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exp + 1));
  }
  return out;
}

std::string_view error_text(Error e) {
  switch (e) {
    case Error::Value: return "#VALUE!";
    case Error::Div0: return "#DIV/0!";
    case Error::Num: return "#NUM!";
    case Error::Cycle: return "#CYCLE!";
  }
  return "#VALUE!";
}

bool is_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::optional<double> read_number(std::string_view text) {
  std::string_view s = text::trim(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (text::iequals_ascii(s, "inf") || text::iequals_ascii(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (text::iequals_ascii(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = decimal(s);
  return negative ? -v : v;
}

std::string fmt_num(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // to_chars never looks at the process locale, and with a precision it
  // rounds the exact binary value, ties to even.
  char buf[400];  // the largest double takes 309 digits before the point
  if (std::fabs(x) < 1e15 && x == std::trunc(x)) {
    auto r = std::to_chars(buf, buf + sizeof buf, x == 0 ? 0.0 : x, std::chars_format::fixed, 0);
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 6);
  std::string s(buf, r.ptr);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

Val Val::num() const {
  if (is_number() || is_error()) return *this;
  if (is_bool()) return boolean() ? 1.0 : 0.0;
  if (is_empty()) return 0.0;
  if (auto n = read_number(str())) return *n;
  return Error::Value;
}

std::string Val::text() const {
  if (is_number()) return fmt_num(number());
  if (is_bool()) return boolean() ? "TRUE" : "FALSE";
  if (is_empty()) return {};
  if (is_error()) return std::string(error_text(error()));
  return str();
}

Val Val::truthy() const {
  if (is_bool() || is_error()) return *this;
  if (is_text()) {
    if (text::iequals_ascii(str(), "true")) return true;
    if (text::iequals_ascii(str(), "false")) return false;
  }
  Val n = num();
  if (n.is_error()) return n;
  return n.number() != 0 || std::isnan(n.number());
}

std::string Val::cached() const {
  if (!is_number()) return text();
  return positional(number());
}

bool Val::caches_as_number() const { return is_number() && std::isfinite(number()); }

Val Arg::one() const& {
  if (auto* r = std::get_if<std::vector<Val>>(&v_)) return r->size() == 1 ? r->front() : Val(Error::Value);
  return std::get<Val>(v_);
}

Val Arg::one() && {
  if (auto* r = std::get_if<std::vector<Val>>(&v_)) {
    return r->size() == 1 ? std::move(r->front()) : Val(Error::Value);
  }
  return std::move(std::get<Val>(v_));
}

std::vector<Val> Arg::values() const {
  if (auto* r = std::get_if<std::vector<Val>>(&v_)) return *r;
  return {std::get<Val>(v_)};
}

namespace {

bool ascii_only(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Case-blind order of two texts: byte order of their lower-case forms.
int compare_texts(std::string_view a, std::string_view b) {
  if (!ascii_only(a) || !ascii_only(b)) {
    int c = to_lower(a).compare(to_lower(b));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(low(a[i])), y = static_cast<unsigned char>(low(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

Val compare(const Val& left, const Val& right, std::string_view op) {
  if (left.is_error()) return left;
  if (right.is_error()) return right;
  int order = 0;  // -1 smaller, 0 equal, 1 greater
  if (left.is_text() && right.is_text()) {
    order = compare_texts(left.str(), right.str());
  } else if (left.is_text()) {
    order = 1;
  } else if (right.is_text()) {
    order = -1;
  } else {
    double a = left.num().number(), b = right.num().number();
    order = a < b ? -1 : a > b ? 1 : 0;  // NaN compares equal to everything
  }
  if (op == "=") return order == 0;
  if (op == "<>") return order != 0;
  if (op == "<") return order < 0;
  if (op == ">") return order > 0;
  if (op == "<=") return order <= 0;
  return order >= 0;  // ">="
}

namespace {

// Full Unicode case mapping, with a quick path for ASCII text.
std::string map_case(std::string_view text, bool upper) {
  if (ascii_only(text)) {
    std::string out(text);
    char from = upper ? 'a' : 'A', to = upper ? 'A' : 'a';
    for (char& c : out) {
      if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
    }
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) { return map_case(text, false); }

std::string to_upper(std::string_view text) { return map_case(text, true); }

std::size_t char_count(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size()), i = 0;
  std::size_t count = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    ++count;
  }
  return count;
}

}  // namespace halvane::formula
