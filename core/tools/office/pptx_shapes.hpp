#pragma once
// The XML fragments a presentation slide is built from: text runs with
// inline bold, paragraphs, bullets, the shapes of one slide, the slide-number
// footer, the table frame and the picture, and the image size probe that
// sizes pictures.
//
// Every fragment is compact DrawingML/PresentationML text with the prefixes
// "a:", "p:" and "r:", whose namespaces the slide root declares. Texts from
// the model go through esc(); nothing else is escaped. Sizes are hundredths
// of a point, positions and extents EMU, colours "RRGGBB".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::office::pptx {

// The resolved look of one presentation. font is a typeface name, the rest
// are colours.
struct Theme {
  std::string accent;
  std::string font;
  std::string background;
  std::string text;
  std::string muted;
  std::string line;
  std::string panel;
};

// One bullet paragraph; level 0 to 4.
struct Bullet {
  std::string text;
  std::uint32_t level = 0;
  bool operator==(const Bullet&) const = default;
};

// The text split at line feeds, a carriage return before a line feed
// dropped; a final line ending adds no line and the empty text has none.
std::vector<std::string_view> lines(std::string_view text);

// Runs of `text` with "**" switching between plain and bold pieces.
void runs_to(std::string& out, std::string_view text, unsigned size, std::string_view colour, bool bold_all,
             bool italic);
std::string runs(std::string_view text, unsigned size, std::string_view colour, bool bold_all, bool italic);

// One left-aligned paragraph without bullet per line.
std::string plain_para(std::string_view text, unsigned size, std::string_view colour, bool bold);

// One paragraph per bullet; level-0 text in the theme's text colour at
// `size`, deeper levels muted at size - 300.
std::string bullet_paras(const std::vector<Bullet>& items, const Theme& theme, unsigned size);

// The body of a quote slide: one italic paragraph per line.
std::string quote_paras(std::string_view text, unsigned size, const Theme& theme);

// The shapes of one slide, in placement order. Ids start at 2 (1 is the
// slide's group shape) and count up by one per shape.
struct Shapes {
  std::string xml;
  std::uint32_t next_id = 2;

  void rect(std::int64_t x, std::int64_t y, std::int64_t cx, std::int64_t cy, std::string_view fill);
  void text(std::int64_t x, std::int64_t y, std::int64_t cx, std::int64_t cy, std::string_view anchor,
            std::string_view paragraphs);
  void title(std::int64_t x, std::int64_t y, std::int64_t cx, std::int64_t cy, std::string_view anchor,
             std::string_view paragraphs);
  // The slide number n at the bottom right.
  void footer(std::uint32_t n, const Theme& theme);
  // A table of `cells` (every row holding `columns` texts), the first row the
  // header, each column `column_width` wide and each row 411480 high.
  void table(std::int64_t x, std::int64_t y, std::int64_t column_width, std::size_t columns,
             const std::vector<std::vector<std::string>>& cells, unsigned size, const Theme& theme);
  // A picture showing the image of relationship `rid`.
  void picture(std::string_view rid, std::int64_t x, std::int64_t y, std::int64_t cx, std::int64_t cy);

 private:
  std::uint32_t take_id() { return next_id++; }
};

// Pixel width and height read from PNG or JPEG headers, whatever the file's
// name says; 16 x 9 when neither can be read, and never 0.
struct PixelSize {
  std::uint32_t width = 16;
  std::uint32_t height = 9;
  bool operator==(const PixelSize&) const = default;
};
PixelSize image_size(std::string_view bytes);

// The image type the bytes begin as, by their signature alone (so also a
// file too short to hold its size): PNG (0x89 "PNG"), JPEG (0xFF 0xD8 0xFF),
// or neither.
enum class ImageType { png, jpeg, other };
ImageType image_type(std::string_view bytes);

}  // namespace halvane::office::pptx
