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

// Whether a link destination would run something when clicked rather than
// open a page or a document: the schemes javascript:, vbscript:, data: and
// file: (in any letter case, with the white space and control characters a
// browser drops), and Windows file paths ("C:\...", "\\host\..."), which
// are file: links by another spelling. Such links stay plain text, and their
// destination never becomes a relationship.
bool runs_something(std::string_view url);

struct PackageInput {
  std::string_view body;               // WordprocessingML of the body
  bool page_numbers = true;
  // Destinations, in order: link n is "rIdL" n. One that runs_something gets
  // no relationship (its text is plain).
  const std::vector<std::string>* links = nullptr;
  std::uint32_t ordered_lists = 0;
  std::string_view title;              // empty when there is none
};

// The parts in archive order.
PartList package_parts(const PackageInput& in, const Clock& clock = *system_clock());

}  // namespace halvane::office::docx
