#pragma once
// Small text helpers used across the engine: ASCII case folding, trimming
// of ASCII or Unicode white space, and percent-encoding. Each is written
// once here, so "white space" means one thing everywhere.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvane::text {

// Only the ASCII letters folded: names and hosts compare in any letter case
// without a locale.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// Space, tab, line feed, vertical tab, form feed and carriage return.
bool is_ascii_space(char c);
std::string_view trim_ascii(std::string_view s);

// The length of the Unicode white-space character (the White_Space
// property) at the start of `s`, or before its end; 0 when there is none.
std::size_t space_at_start(std::string_view s);
std::size_t space_at_end(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Unicode white space removed at both ends.
std::string_view trim(std::string_view s);
// Nothing but Unicode white space, or empty.
bool blank(std::string_view s);
// The words of `s` (what lies between runs of white space) joined by single
// blanks.
std::string collapse_spaces(std::string_view s);
// The same, appended to `out`.
void append_collapsed(std::string& out, std::string_view s);

// Every byte but the unreserved ones (ASCII letters, digits, "-._~") as %XX
// with capital hex digits.
std::string percent_encode(std::string_view s);
// The same, but a space as "+" (an HTML form's encoding).
std::string form_encode(std::string_view s);
// Each %XX (hex digits of either case) as its byte; a "%" without two hex
// digits after it stays as written. The bytes come back as they are.
std::string percent_decode(std::string_view s);
// A form field: "+" read as a space, %XX as in percent_decode, and the
// result made valid UTF-8 (each invalid sequence replaced).
std::string form_decode(std::string_view s);

}  // namespace halvane::text
