/*
 * Turns JSON values into compact text and outside text into values. Both write overloads share
 * write_value, which walks containers with its own stack and hands each element to write_scalar
 * first; strings go through quote and floating-point numbers through format_f64. format_float
 * splits scientific output into digits and an exponent, and layout places the point. On the way
 * in, both parse functions run nesting_beyond over the raw text and give a discarded value,
 * without parsing, when it nests too deep.
 */
#include "util/json_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "util/utf8.hpp"

namespace halvane::json {
namespace {

// Lays out shortest digits d (no sign, no dot) with decimal exponent k
// (value = d * 10^k) the way the ryu "pretty" format does; `max_int` and
// `min_frac` are the thresholds of the float width.
std::string layout(bool negative, const std::string& digits, int k, int max_int, int min_frac) {
  // 12.5 arrives as digits 125 with k = -1, so kk = 2 and the point goes after the second digit.
  // With the double thresholds 16 and -5, 1e15 has kk = 16 and is written out in full, while 1e16
  // has kk = 17 and takes the exponent form.
  const int length = static_cast<int>(digits.size());
  const int kk = length + k;  // 10^(kk-1) <= v < 10^kk
  std::string out = negative ? "-" : "";
  if (0 <= k && kk <= max_int) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_int) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (min_frac < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

template <class F>
std::string format_float(F value, int max_int, int min_frac) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string mantissa(sci.substr(0, e));
  std::string_view exponent_text = sci.substr(e + 1);
  // from_chars accepts no plus sign, and would leave exponent at 0 for "+20".
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // Drop trailing zeros that shortest formatting may leave ("1e+20" has none,
  // but keep this robust).
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Dropping the point from the mantissa shifts the exponent by one for each digit after the
  // first: 1.5e-7 has digits 15, so k = -7 - 2 + 1 = -8.
  int k = exponent - static_cast<int>(digits.size()) + 1;
  return layout(negative, digits, k, max_int, min_frac);
}

// Returns false, with nothing written, for arrays and objects, which tells write_value to open
// them; every other type is written whole. Discarded and binary values have no JSON form here and
// become null.
template <class J>
bool write_scalar(std::string& out, const J& v) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      out += "null";
      return true;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return true;
    case T::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return true;
    case T::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return true;
    case T::number_float:
      out += format_f64(v.template get<double>());
      return true;
    case T::string:
      out += quote(v.template get_ref<const std::string&>());
      return true;
    case T::array:
    case T::object:
      return false;
  }
  return true;
}

// Iterative, with its own stack: a value nested a hundred thousand levels
// deep (which some reply may hold) must not overflow the thread's stack.
template <class J>
void write_value(std::string& out, const J& root) {
  // A container being written and the next element to visit. Both members refer into the caller's
  // value, which must stay unchanged during the walk.
  struct Open {
    const J* container;
    typename J::const_iterator next;
  };
  std::vector<Open> open;
  auto enter = [&](const J& v) {
    if (write_scalar(out, v)) return;
    out += v.is_array() ? '[' : '{';
    open.push_back(Open{&v, v.cbegin()});
  };
  enter(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ',';
    // Advance before entering the element: when control returns to this entry, it must already
    // stand at the following sibling.
    auto item = top.next++;
    if (top.container->is_object()) {
      out += quote(item.key());
      out += ':';
    }
    enter(*item);  // may grow `open`: `top` is not used after this
  }
}

}  // namespace

std::string format_f64(double value) { return format_float(value, 16, -5); }
std::string format_f32(float value) { return format_float(value, 13, -6); }

nlohmann::ordered_json f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The double nearest to the float's shortest decimal form writes back as
  // that same short form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

std::string quote(std::string_view text) {
  // Declared at function level because text may view it until the loop below is done.
  std::string fixed;
  if (!utf8::valid(text)) {
    fixed = utf8::repair(text);
    text = fixed;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Unsigned, because bytes of 0x80 and above would be negative as signed chars and fall into the
  // c < 0x20 branch; this way they pass through as UTF-8.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::size_t> nesting_beyond(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Step over the escaped byte, so that an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Closers without an opener are ignored, since going below zero would wrap the unsigned
      // depth to a huge value.
      --depth;
    }
  }
  return std::nullopt;
}

nlohmann::json parse(std::string_view text, std::size_t limit) {
  if (nesting_beyond(text, limit)) return nlohmann::json(nlohmann::json::value_t::discarded);
  // The false argument turns exceptions off, so malformed text comes back discarded as well.
  return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::ordered_json parse_ordered(std::string_view text) {
  if (nesting_beyond(text, max_depth)) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

std::string write(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string write(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace halvane::json
