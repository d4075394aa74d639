#pragma once
// Name tests of the routing rules look at the model id with only the ASCII
// letters folded, so that ids in any letter case match the same patterns.
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace halvane::router {

using text::ascii_lower;

inline bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles)
    if (haystack.find(needle) != std::string_view::npos) return true;
  return false;
}

}  // namespace halvane::router
