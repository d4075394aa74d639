#pragma once
// Text helpers of the search back-ends: the hit record, excerpt shortening,
// marker-delimited slices, form encoding and the DuckDuckGo lite page reader.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::web {

struct Hit {
  std::string title;
  std::string url;
  std::string snippet;
  bool operator==(const Hit&) const = default;
};

// Whitespace folded, then at most 500 characters, "…" added when cut.
std::string snippet(std::string_view text);

// The slice between the first `start` and the next `end` after it, both
// found in an ASCII lower-cased copy (so lower-case markers match any case).
std::optional<std::string_view> between(std::string_view text, std::string_view start,
                                        std::string_view end);

// Byte-wise form encoding: letters, digits and "-._~" kept, space as "+",
// everything else "%XX" (upper-case hex).
std::string form_encode(std::string_view text);

// "+" as a space, "%XX" as that byte, any other "%" kept; invalid UTF-8 in
// the result repaired with U+FFFD.
std::string form_decode(std::string_view text);

// The results of a DuckDuckGo lite page, advertisements left out.
std::vector<Hit> parse_ddg_lite(std::string_view html);

}  // namespace halvane::web
