#pragma once
// The parts of a Word package around the converted body: fixed texts, or
// fixed texts with a few values filled in.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/office/package.hpp"
#include "util/clock.hpp"

namespace halvane::office::docx {

// "docProps/core.xml": the title (empty for none), creator "Halvane", and the
// clock's time in UTC as creation and modification time. The presentation
// writer uses it too.
std::string core_props(std::string_view title, const Clock& clock = *system_clock());

struct PackageInput {
  std::string_view body;               // WordprocessingML of the body
  bool page_numbers = true;
  const std::vector<std::string>* links = nullptr;  // destinations, in order
  std::uint32_t ordered_lists = 0;
  std::string_view title;              // empty when there is none
};

// The parts in archive order.
PartList package_parts(const PackageInput& in, const Clock& clock = *system_clock());

}  // namespace halvane::office::docx
