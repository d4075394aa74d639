#pragma once
// Numbers as text in C's notation, whatever the process locale: once GTK has
// adopted a German locale, printf and strtod in this process would write and
// read "1,5" where files, requests and tool results need "1.5".
#include <optional>
#include <string>
#include <string_view>

namespace halvane::number {

// The number a whole text spells in C's decimal notation: an optional sign,
// digits with at most one full stop, an optional exponent ("-1.5", "+2",
// "2.5E-3"), or "inf", "infinity" and "nan" in any letter case. None when
// anything else is left over (white space, a comma, hexadecimal). A value
// beyond the type's range reads as infinity or zero as strtod gives it.
std::optional<double> read_f64(std::string_view text);
std::optional<float> read_f32(std::string_view text);

// `value` with exactly `decimals` digits after a full stop, rounded from the
// exact binary value as "%.*f" rounds it ("1.2" for 1.25 and one decimal);
// "inf", "-inf" and "nan" for values that are not finite.
std::string fixed(double value, int decimals);

}  // namespace halvane::number
