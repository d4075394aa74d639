#pragma once
// Compact JSON text in the form every record and event is written in: no
// whitespace, strings escaped minimally (UTF-8 kept as is), and numbers in
// their shortest round-trip form ("1.0", "0.1", "1e20").
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvane::json {

// How deep JSON from outside may nest: the record reader's limit too.
inline constexpr std::size_t max_depth = 128;

// JSON text from outside (replies, stream lines, files), or a discarded value
// when it is malformed or nests deeper than limit. Texts that deep are
// refused before parsing, so no value built from them can be too deep to copy.
nlohmann::json parse(std::string_view text, std::size_t limit = max_depth);
nlohmann::ordered_json parse_ordered(std::string_view text);

// The offset of the first bracket that opens level limit + 1, if any (string
// contents are skipped; the text need not be valid JSON).
std::optional<std::size_t> nesting_beyond(std::string_view text, std::size_t limit);

// Compact text of a value; object keys in the value's own order. Values of any
// depth are written without recursion.
std::string write(const nlohmann::ordered_json& value);
std::string write(const nlohmann::json& value);

// The shortest decimal text that reads back to the same value, laid out as
// "1.0", "0.001", "12.5", "1e20", "1.5e-7". Non-finite values give "null".
std::string format_f64(double value);
std::string format_f32(float value);

// A 32-bit float as a JSON number that writes in the float's own shortest
// form (0.1f becomes 0.1, not 0.10000000149011612); null when not finite.
nlohmann::ordered_json f32(float value);

// A string as a JSON string literal, quotes included; invalid UTF-8 is
// written with replacement characters.
std::string quote(std::string_view text);

}  // namespace halvane::json
