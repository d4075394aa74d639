#pragma once
// UTF-8 checks and cuts that never split a character.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvane::utf8 {

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool valid(std::string_view bytes);

// Number of characters (code points) of valid UTF-8 text.
std::size_t length(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary of valid UTF-8 text.
std::string_view prefix_bytes(std::string_view text, std::size_t max_bytes);

// The prefix holding the first `max_chars` characters (all of it when shorter).
std::string_view prefix_chars(std::string_view text, std::size_t max_chars);

// The bytes as text, each maximal invalid sequence replaced by U+FFFD.
std::string repair(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append(std::string& out, char32_t code_point);

// The length of the well-formed sequence starting at bytes[i], or 0 when the
// bytes there do not start one.
std::size_t sequence_length(std::string_view bytes, std::size_t i);

}  // namespace halvane::utf8
