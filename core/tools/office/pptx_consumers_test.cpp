// Presentations opened by LibreOffice Impress: every deck converts to PDF
// with one page per slide and each slide's title in the page text, and the
// title slide renders to an image that is not blank. A machine without
// LibreOffice fails these tests rather than skipping them.
#include <gtest/gtest.h>

#include <sstream>

#include "testing/png.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tools/office/consumer_support.hpp"
#include "tools/local_tools.hpp"
#include "tools/office/pptx.hpp"

namespace halvane::office::pptx {
namespace {

namespace fs = std::filesystem;
using halvane::testing::TempDir;
using nlohmann::json;
namespace consumers = halvane::office::consumers;
using consumers::find_program;
using consumers::quote;
using consumers::read;

// Inside the unnamed namespace this name hides the Deck that convert() fills; here it pairs build
// arguments with the expected page text.
struct Deck {
  json args;
  // The length is also the expected page count. One word per title is enough, and a single word is
  // still found when the title wraps.
  std::vector<std::string> titles;  // one per slide, words pdftotext must find
};

std::vector<Deck> decks() {
  json bullets = json::array();
  // The indent cycles through 0, 2 and 4 spaces, so item 5 is "    - point **5**". Twelve items
  // pass the limit for the bullet warning and fall to the smallest font size.
  for (int i = 0; i < 12; ++i) bullets.push_back(std::string(i % 3 * 2, ' ') + "- point **" + std::to_string(i) + "**");
  // The three-cell rows make this an array: nlohmann::json turns a list made up only of string-led
  // pairs, like the last row, into an object. That last row is one cell short and gets padded by
  // table().
  json rows = {{"Quarter", "Revenue", "Notes"}, {"Q1", 10.5, "first & best"}, {"Q2", 12, nullptr}, {"Q3", true}};
  return {
      {{{"slides",
         {{{"title", "Quarterly Review"}, {"subtitle", "Prepared <for> the board"}, {"notes", "Welcome\r\nEveryone"}},
          {{"layout", "section"}, {"title", "Results"}, {"subtitle", "Where we stand"}},
          {{"title", "Highlights"}, {"subtitle", "In short"}, {"bullets", bullets}},
          {{"title", "Comparison"}, {"left_title", "Before"}, {"left", {"slow", "manual"}},
           {"right_title", "After"}, {"right", {"fast", {{"text", "automatic"}, {"level", 1}}}}},
          {{"title", "Numbers"}, {"rows", rows}, {"notes", "Read the table"}},
          {{"title", "Wisdom"}, {"quote", "Simple things\nshould be simple"}, {"subtitle", "- Alan Kay"}},
          {{"title", "Picture"}, {"image", "img/wide.png"}, {"bullets", {"left of it"}}},
          {{"title", "Alone"}, {"layout", "image"}, {"image", "img/tall.png"}}}}},
       {"Quarterly", "Results", "Highlights", "Comparison", "Numbers", "Wisdom", "Picture", "Alone"}},
      {{{"theme", {{"dark", true}, {"accent", "#10b981"}, {"font", "DejaVu Sans"}}},
        {"slides",
         {{{"title", "Dark Opening"}, {"bullets", {"first"}}},
          {{"layout", "quote"}, {"title", "Echo"}},
          {{"layout", "table"}, {"title", "Empty Table"}},
          {{"title", "Wrapped"}, {"layout", "Title"}, {"bullets", {"x"}}}}}},
       {"Opening", "Echo", "Empty", "Wrapped"}},
      // Pictures whose bytes are not what their names say, and one too short
      // to give its size: placed all the same, and the deck still opens.
      {{{"slides",
         {{{"title", "Mislabelled"}, {"image", "img/shot.jpg"}},
          {{"title", "Truncated"}, {"image", "img/tiny.png"}},
          {{"title", "Unknown"}, {"image", "img/odd.png"}}}}},
       {"Mislabelled", "Truncated", "Unknown"}},
  };
}

TEST(PptxConsumers, ImpressConvertsEveryDeck) {
  TempDir dir("pptx-lo");
  dir.write("img/wide.png", halvane::testing::solid_png(64, 36, {0x10, 0x80, 0xF0}));
  dir.write("img/tall.png", halvane::testing::solid_png(20, 60, {0xF0, 0x40, 0x10}));
  dir.write("img/shot.jpg", halvane::testing::solid_png(30, 30, {0x20, 0xA0, 0x40}));
  // Twenty bytes keep the PNG signature, the IHDR length and type, and the width, but cut off the
  // height.
  dir.write("img/tiny.png", halvane::testing::solid_png(30, 30, {0x20, 0xA0, 0x40}).substr(0, 20));
  dir.write("img/odd.png", "GIF89a not really a picture");
  auto ws = tools::LocalTools::create(dir.path(), true, false);
  std::vector<fs::path> paths;
  std::vector<Deck> all = decks();
  for (std::size_t i = 0; i < all.size(); ++i) {
    fs::path p = dir / ("deck" + std::to_string(i) + ".pptx");
    // ws has to stay alive through this call, since the Images read through a pointer to it.
    build(all[i].args, p, workspace_images(*ws));
    paths.push_back(p);
  }
  fs::path out = consumers::convert(dir, "pdf", paths);
  for (std::size_t i = 0; i < all.size(); ++i) {
    fs::path pdf = out / ("deck" + std::to_string(i) + ".pdf");
    // Stops the test here, as the commands below need the PDF.
    ASSERT_TRUE(fs::exists(pdf)) << pdf;
    std::string info = consumers::run("pdfinfo " + quote(pdf.string()));
    std::size_t at = info.find("Pages:");
    ASSERT_NE(at, std::string::npos) << info;
    // at + 6 skips "Pages:", and stoul skips the spaces after it.
    EXPECT_EQ(std::stoul(info.substr(at + 6)), all[i].titles.size()) << info;
    for (std::size_t n = 0; n < all[i].titles.size(); ++n) {
      std::string page = std::to_string(n + 1);
      // Limiting the range to one page proves that the title is on its own slide and not merely
      // somewhere in the deck.
      std::string text = consumers::run("pdftotext -f " + page + " -l " + page + " " + quote(pdf.string()) + " -");
      EXPECT_NE(text.find(all[i].titles[n]), std::string::npos) << "deck " << i << " slide " << page << ":\n" << text;
    }
  }
  std::string text = consumers::run("pdftotext " + quote((out / "deck0.pdf").string()) + " -");
  // The markup characters must come back as typed, which shows they were escaped once; "10.5"
  // comes from a JSON number and "automatic" from a bullet given as an object.
  for (const char* word : {"Prepared <for> the board", "first & best", "10.5", "Alan Kay", "Before", "automatic"})
    EXPECT_NE(text.find(word), std::string::npos) << word;

  // The title slide rendered: the accent band and the dark title text both
  // show on the white page.
  consumers::run("pdftoppm -r 24 -f 1 -l 1 -singlefile " + quote((out / "deck0.pdf").string()) + " " +
      quote((dir / "title").string()));
  std::string ppm = read(dir / "title.ppm");
  ASSERT_TRUE(ppm.starts_with("P6\n"));
  std::istringstream header(ppm);
  std::string magic;
  int w = 0, h = 0, max = 0;
  header >> magic >> w >> h >> max;
  ASSERT_GT(w, 0);
  // The stream stands just after the maximum value, and the PPM format has one whitespace byte
  // there before the pixels.
  std::size_t pixels = static_cast<std::size_t>(header.tellg()) + 1;
  // Three bytes per pixel. At 24 dpi a slide of 13.33 by 7.5 inches is about 320 by 180 pixels, or
  // 172800 bytes.
  ASSERT_EQ(ppm.size(), pixels + static_cast<std::size_t>(w) * h * 3);
  std::size_t accent = 0, dark = 0, white = 0;
  for (std::size_t at = pixels; at + 2 < ppm.size(); at += 3) {
    auto r = static_cast<unsigned char>(ppm[at]), g = static_cast<unsigned char>(ppm[at + 1]),
         b = static_cast<unsigned char>(ppm[at + 2]);
    // The three ranges do not overlap, so a pixel counts at most once, and blended edge pixels may
    // count in none.
    if (r < 0x60 && g < 0x80 && b > 0xD0) ++accent;
    if (r < 0x60 && g < 0x60 && b < 0x70) ++dark;
    if (r > 0xF0 && g > 0xF0 && b > 0xF0) ++white;
  }
  std::size_t total = static_cast<std::size_t>(w) * h;
  // The left band alone covers 164592 / 12192000, about 1.3 % of the page, against the 0.5 % asked
  // for here.
  EXPECT_GT(accent, total / 200) << accent << " of " << total;
  EXPECT_GT(dark, total / 1000) << dark << " of " << total;
  EXPECT_GT(white, total / 2) << white << " of " << total;
}

}  // namespace
}  // namespace halvane::office::pptx
