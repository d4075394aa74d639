#pragma once
// Text helpers of the search back-ends: the hit record, excerpt shortening,
// marker-delimited slices and the DuckDuckGo lite page reader.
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

// The results of a DuckDuckGo lite page, advertisements left out.
std::vector<Hit> parse_ddg_lite(std::string_view html);

}  // namespace halvane::web
