#pragma once
// The presentation writer: the create_presentation arguments become a 16:9
// PowerPoint package of self-drawn slides (title, section, bullets, two
// columns, table, quote, image), with speaker notes and a one-line summary.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/office/package.hpp"
#include "tools/office/pptx_parts.hpp"
#include "tools/office/pptx_records.hpp"
#include "util/clock.hpp"

namespace halvane::tools {
class LocalTools;
}

namespace halvane::office::pptx {

// Images are held in memory until the package is written; one larger than
// this is refused, and so is a deck whose images add up to more than
// `max_total_image_bytes`.
inline constexpr std::uint64_t max_image_bytes = 50ull << 20;
inline constexpr std::uint64_t max_total_image_bytes = 200ull << 20;

// Where slide images come from: `resolve` confines the model's path text to
// the workspace (throwing the refusal), `read` returns the bytes of a resolved
// path, refusing files over `max_bytes` and throwing the bare system error.
struct Images {
  Resolve resolve;
  std::function<std::string(const std::filesystem::path&, std::uint64_t max_bytes)> read;
};

// Images of an agent's workspace: resolved by LocalTools::resolve and opened
// again from the workspace root without following any link, so a folder
// swapped for a link after resolving fails the read instead of reaching
// outside. `tools` must outlive the returned Images.
Images workspace_images(const tools::LocalTools& tools);

// The deck without writing it: slides, media, theme, summary.
struct Built {
  Deck deck;
  std::string summary;
};
Built convert(const nlohmann::json& args, const Images& images);

// Writes the package over `target` (a path, or a path in a workspace written
// beneath its root) and returns the summary, such as
// "6 slides with speaker notes. Check: slide 3 has 11 bullets; consider
// splitting it".
// Errors: "invalid presentation: expected `slides`: <reader's message>",
// "a presentation needs at least one slide", "slide N: <image problem>", and
// those of write_package.
std::string build(const nlohmann::json& args, const Destination& target, const Images& images,
                  const Clock& clock = *system_clock());

// The font size of one bullet box: full width (the bullets layout) or half
// width (a column, or the bullets beside an image).
unsigned bullet_size(const std::vector<Bullet>& items, bool half_width);

}  // namespace halvane::office::pptx
