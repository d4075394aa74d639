#pragma once
// Helpers the slide tests share.
#include <cstddef>
#include <string_view>

#include "tools/office/pptx_shapes.hpp"

namespace halvane::office::pptx::test {

// The light theme the writer's own default uses.
inline Theme light() { return {"305AFF", "Calibri", "FFFFFF", "1C2230", "5B6472", "D5DAE3", "F4F6FA"}; }

// How often needle occurs in hay, overlaps included.
inline std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace halvane::office::pptx::test
