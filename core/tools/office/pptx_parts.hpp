#pragma once
// The parts of a presentation package around its slides: content types,
// relationships, presentation, master, blank layout, theme, notes master and
// notes pages, in the package's fixed part order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/office/package.hpp"
#include "tools/office/pptx_shapes.hpp"
#include "util/clock.hpp"

namespace halvane::office::pptx {

// One embedded image: its name below "ppt/media/" ("image1.png") and bytes.
struct Media {
  std::string name;
  std::string data;
};

// One relationship of a slide: id, kind ("slideLayout", "image",
// "notesSlide") and target.
struct Rel {
  std::string id;
  std::string kind;
  std::string target;
};

struct Slide {
  std::string shapes;      // the slide's shape fragments
  std::string background;  // colour
  std::vector<Rel> rels;
  std::optional<std::string> notes;  // the notes text, when the slide has a notes page
};

struct Deck {
  std::vector<Slide> slides;
  std::vector<Media> media;
  Theme theme;
  std::string title;  // the first slide's title, empty for none
};

// The theme part, used for the slides and, with notes, for the notes master.
std::string theme(const Theme& theme);

// The whole package in archive order.
PartList package_parts(const Deck& deck, const Clock& clock = *system_clock());

}  // namespace halvane::office::pptx
