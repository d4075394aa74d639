#pragma once
// Unicode white space as the office writers judge it: trimming arguments and
// cell references, blank titles, and word counts for summaries.
#include <cstddef>
#include <string_view>

namespace halvane::office {

// Whether the code point has the Unicode White_Space property.
bool is_space(char32_t c);

// The text without Unicode white space at either end. Bytes that are not
// well-formed UTF-8 count as not white space.
std::string_view trim(std::string_view text);

// Whether the text holds nothing but Unicode white space.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

// The number of runs of characters between Unicode white space.
std::size_t count_words(std::string_view text);

}  // namespace halvane::office
