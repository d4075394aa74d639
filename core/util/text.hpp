#pragma once
// Small text helpers used across the engine: ASCII case folding and
// trimming of ASCII or Unicode white space.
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

}  // namespace halvane::text
