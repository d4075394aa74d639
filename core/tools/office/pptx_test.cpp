/*
 * These tests drive the whole conversion: a JSON request goes through convert or build, and the
 * resulting deck, summary or error text is examined. Images are read from a temporary workspace
 * that each test gets anew, so files written by one test are not seen by another. Slide markup is
 * mostly searched for characteristic pieces, such as a position with its extent, instead of being
 * compared in full. Many expected numbers are therefore layout arithmetic, in the same units as
 * the shapes.
 */
#include "tools/office/pptx.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/error_of.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tools/office/pptx_test_support.hpp"
#include "tools/local_tools.hpp"
#include "util/error.hpp"

namespace halvane::office::pptx {
namespace {

namespace fs = std::filesystem;
using halvane::testing::TempDir;
using nlohmann::json;

// Only the header is real, followed by 13 zero bytes, with no pixel data. That is enough because
// placing an image needs just its leading bytes.
std::string png(std::uint32_t w, std::uint32_t h) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>(v >> s & 0xFF);
  b += std::string(13, '\0');
  return b;
}

class PptxWriter : public ::testing::Test {
 protected:
  // The order of these members matters: the workspace is created on the directory's path, and the
  // image source is made from the workspace. They are also destroyed in reverse, so the directory
  // goes last.
  TempDir dir{"pptx"};
  std::shared_ptr<tools::LocalTools> ws = tools::LocalTools::create(dir.path(), true, false);
  Images images = workspace_images(*ws);

  Built convert_ok(const json& args) { return convert(args, images); }

  std::string error(const json& args) {
    return halvane::testing::error_of([&] { convert(args, images); });
  }

  // Puts the slide at the given position behind plain section slides and returns its markup. The
  // default is 2 because an opening slide without a layout is laid out as a title slide, which has
  // other sizes and no slide number.
  std::string slide_xml(const json& slide, std::size_t position = 2) {
    json slides = json::array();
    for (std::size_t i = 1; i < position; ++i) slides.push_back({{"layout", "section"}});
    slides.push_back(slide);
    return convert_ok({{"slides", slides}}).deck.slides.back().shapes;
  }
};

using test::count;

TEST_F(PptxWriter, RequestErrors) {
  // Slides are counted from 1 in the messages. Neither photo.gif nor noext exists in the
  // workspace, yet the complaint is about the type, so the extension is checked before any
  // reading. An empty object serves as a harmless first slide.
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"path", "a.pptx"}}, "a presentation needs at least one slide"},
      {{{"slides", json::array()}}, "a presentation needs at least one slide"},
      {{{"slides", "many"}}, "invalid presentation: expected `slides`: invalid type: string \"many\", expected a sequence"},
      {{{"slides", {{{"layout", "image"}, {"image", "photo.gif"}}}}},
       "slide 1: photo.gif: only .png and .jpg images can be placed"},
      {{{"slides", {{{"layout", "image"}, {"image", "noext"}}}}},
       "slide 1: noext: only .png and .jpg images can be placed"},
      {{{"slides", {json::object(), {{"image", "missing.png"}}}}},
       "slide 2: reading missing.png: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.args), c.want) << c.args.dump();
  // Only the start of this message is compared; the rest is left open.
  std::string outside = error({{"slides", {json::object(), {{"image", "../x.png"}}}}});
  EXPECT_TRUE(outside.starts_with("slide 2: ../x.png is outside this agent's workspace")) << outside;
  // The link itself lies inside the workspace but its target does not, so looking at the name
  // alone would not be enough to refuse it.
  fs::create_symlink("/etc/hostname", dir / "link.png");
  outside = error({{"slides", {json::object(), {{"image", "link.png"}}}}});
  EXPECT_TRUE(outside.starts_with("slide 2: link.png is outside this agent's workspace")) << outside;
}

TEST_F(PptxWriter, SummaryAndWarnings) {
  json eleven = json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back("b" + std::to_string(i));
  json fifteen = json::array();
  for (int i = 0; i < 15; ++i) fifteen.push_back({"x"});
  // Slide 1 is unremarkable, slide 2 has notes of white space only, and slide 3 has real notes and
  // too many bullets. Slides 4 to 6 each bring one table or image warning. The summary joins the
  // warnings in slide order.
  json args = {{"slides",
                {{{"title", "One"}},
                 {{"notes", " \n\t "}},
                 {{"bullets", eleven}, {"notes", "say this"}},
                 {{"layout", "table"}},
                 {{"rows", fifteen}},
                 {{"layout", "image"}}}}};
  EXPECT_EQ(convert_ok(args).summary,
            "6 slides with speaker notes. Check: slide 3 has 11 bullets; consider splitting it; slide 4 has the "
            "table layout but no rows; slide 5 has 15 table rows; split it so it fits; slide 6 has the image "
            "layout but no image");
  // Notes of nothing but white space do not count as speaker notes. The wording stays plural even
  // for one slide.
  EXPECT_EQ(convert_ok({{"slides", {{{"notes", " \n "}}}}}).summary, "1 slides");
  Built b = convert_ok(args);
  EXPECT_FALSE(b.deck.slides[1].notes);
  ASSERT_TRUE(b.deck.slides[2].notes);
  // With no image on the slide, the notes take the second relationship. The notes file is numbered
  // after the slide, 3, although it is the only one in the deck.
  EXPECT_EQ(b.deck.slides[2].rels.back().id, "rId2");
  EXPECT_EQ(b.deck.slides[2].rels.back().target, "../notesSlides/notesSlide3.xml");
  EXPECT_EQ(b.deck.title, "One");
}

// The loads noted beside the cases are the text length plus 25 for each bullet: 5 * (60 + 25) =
// 425. In a half-width column the load is divided by 0.55, so the same three bullets drop from
// 2200 to 2000. Eight short bullets have a load of only 280 and still get 1800, which shows that
// the number of bullets counts on its own.
TEST_F(PptxWriter, BulletSizes) {
  auto items = [](std::size_t count, std::size_t length) {
    return std::vector<Bullet>(count, Bullet{std::string(length, 'x'), 0});
  };
  struct Case {
    std::vector<Bullet> items;
    bool half;
    unsigned want;
  } cases[] = {
      {items(5, 60), false, 2200},   // load 425
      {items(6, 60), false, 2000},   // load 510
      {items(5, 65), false, 2000},   // load 450
      {items(3, 100), true, 2000},   // 375 / 0.55 = 681
      {items(3, 100), false, 2200},
      {items(8, 10), false, 1800},
      {items(11, 1), false, 1500},
      {items(10, 75), false, 1500},  // load 1000
      {{}, false, 2200},
      {{{"\u00e9\u00e9", 0}}, false, 2200},
  };
  for (const auto& c : cases) EXPECT_EQ(bullet_size(c.items, c.half), c.want) << c.items.size();
}

// The three "Text" shapes are the subtitle, the bullets and the slide number. Finding no id 7
// proves that nothing else was placed.
TEST_F(PptxWriter, ShapeOrderAndIds) {
  std::string x = slide_xml({{"title", "T"}, {"subtitle", "S"}, {"bullets", {"a"}}});
  for (auto [id, name] : {std::pair{2, "Title"}, {3, "Shape"}, {4, "Text"}, {5, "Text"}, {6, "Text"}})
    EXPECT_NE(x.find("<p:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + name + " " + std::to_string(id) + "\"/>"),
              std::string::npos)
        << id;
  EXPECT_EQ(x.find("id=\"7\""), std::string::npos);
  // The body's bottom edge is the same with and without a subtitle: 2331720 + 3977640 and 1691640
  // + 4617720 both give 6309360. Only its top moves.
  EXPECT_NE(x.find("<a:off x=\"640080\" y=\"2331720\"/><a:ext cx=\"10911840\" cy=\"3977640\"/>"), std::string::npos);
  // Without subtitle the body starts higher; without bullets it still exists.
  x = slide_xml({{"title", "T"}});
  EXPECT_NE(x.find("<a:off x=\"640080\" y=\"1691640\"/><a:ext cx=\"10911840\" cy=\"4617720\"/></a:xfrm><a:prstGeom "
                   "prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr wrap=\"square\" "
                   "lIns=\"0\" tIns=\"0\" rIns=\"0\" bIns=\"0\" anchor=\"t\"><a:normAutofit/></a:bodyPr><a:lstStyle/>"
                   "<a:p><a:endParaRPr lang=\"en-GB\" dirty=\"0\"/></a:p>"),
            std::string::npos);
  EXPECT_NE(x.find("<a:t>2</a:t></a:fld>"), std::string::npos);  // slide number
}

TEST_F(PptxWriter, TitleSectionAndQuoteLayouts) {
  // The accent "oops" is not a colour, so the default accent is expected in its place, visible
  // below as the section slide's background.
  Built b = convert_ok({{"theme", {{"accent", "oops"}}},
                        {"slides",
                         {{{"title", "Deck"}, {"subtitle", "Sub"}},
                          {{"layout", "section"}, {"title", "Part"}, {"subtitle", "s"}},
                          {{"layout", "quote"}, {"title", "Only title"}},
                          {{"quote", std::string(161, 'q')}, {"title", "Heading"}, {"subtitle", " -\u2014 Ada"}}}}});
  const auto& s = b.deck.slides;
  EXPECT_EQ(s[0].background, "FFFFFF");
  EXPECT_EQ(s[1].background, "305AFF");
  // A bar along the left edge, as high as the slide.
  EXPECT_NE(s[0].shapes.find("<a:off x=\"0\" y=\"0\"/><a:ext cx=\"164592\" cy=\"6858000\"/>"), std::string::npos);
  EXPECT_NE(s[0].shapes.find("sz=\"4400\" b=\"1\" dirty=\"0\"><a:solidFill><a:srgbClr val=\"1C2230\"/></a:solidFill>"
                             "</a:rPr><a:t>Deck</a:t>"),
            std::string::npos);
  EXPECT_EQ(s[0].shapes.find("slidenum"), std::string::npos);
  // On the accent background the theme's own text colours are replaced by white and a pale tint.
  EXPECT_NE(s[1].shapes.find("val=\"FFFFFF\"/></a:solidFill></a:rPr><a:t>Part</a:t>"), std::string::npos);
  EXPECT_NE(s[1].shapes.find("val=\"E6EBFF\"/></a:solidFill></a:rPr><a:t>s</a:t>"), std::string::npos);
  // Title only: shown as the quote, with no small heading.
  EXPECT_EQ(count(s[2].shapes, "<p:ph type=\"title\"/>"), 0u);
  EXPECT_NE(s[2].shapes.find("sz=\"3200\" i=\"1\" dirty=\"0\"><a:solidFill><a:srgbClr val=\"1C2230\"/>"
                             "</a:solidFill></a:rPr><a:t>Only title</a:t>"),
            std::string::npos);
  // At 161 characters the quote falls to size 2600, while the 160 characters tried at the end of
  // this test do not, which pins the limit exactly.
  EXPECT_NE(s[3].shapes.find("<a:t>Heading</a:t>"), std::string::npos);
  EXPECT_NE(s[3].shapes.find("sz=\"2600\" i=\"1\""), std::string::npos);
  // The space and dashes in front of the name are stripped before a single long dash is added, so
  // the dash is never doubled.
  EXPECT_NE(s[3].shapes.find("<a:t>\u2014 Ada</a:t>"), std::string::npos);
  EXPECT_NE(s[3].shapes.find("<a:t>\u201C</a:t>"), std::string::npos);
  EXPECT_EQ(slide_xml({{"quote", std::string(160, 'q')}}).find("sz=\"2600\""), std::string::npos);
}

TEST_F(PptxWriter, TwoColumnAndTable) {
  // Three bullets of 100 characters in half the width have a load of 375 / 0.55 = 681, hence size
  // 2000 for the list.
  std::string x = slide_xml({{"left_title", "Pros"}, {"left", {std::string(100, 'a'), std::string(100, 'b'),
                                                                std::string(100, 'c')}},
                             {"right", {"r"}}});
  // The left heading pushes its list down by 548640, and the height shrinks by the same amount.
  // The right column has no heading and keeps the full height. Two columns of 5273040 and a gap of
  // 365760 fill the width of 10911840.
  EXPECT_NE(x.find("<a:off x=\"640080\" y=\"2240280\"/><a:ext cx=\"5273040\" cy=\"4069080\"/>"), std::string::npos);
  EXPECT_NE(x.find("<a:off x=\"6278880\" y=\"1691640\"/><a:ext cx=\"5273040\" cy=\"4617720\"/>"), std::string::npos);
  EXPECT_NE(x.find("sz=\"2000\" b=\"1\" dirty=\"0\"><a:solidFill><a:srgbClr val=\"305AFF\"/></a:solidFill></a:rPr>"
                   "<a:t>Pros</a:t>"),
            std::string::npos);
  EXPECT_NE(x.find("<a:rPr lang=\"en-GB\" sz=\"2000\" dirty=\"0\"><a:solidFill><a:srgbClr val=\"1C2230\"/>"
                   "</a:solidFill></a:rPr><a:t>aaaa"),
            std::string::npos);

  // The longest row sets the column count: 10911840 / 5 = 2182368 each. The shorter rows are
  // padded, giving 3 * 5 = 15 cells, and numbers are turned into text.
  x = slide_xml({{"rows", {{"a", "b"}, {1, 2, 3, 4, 5}, {nullptr, 3.5, true}}}});
  EXPECT_EQ(count(x, "<a:gridCol w=\"2182368\"/>"), 5u);
  EXPECT_NE(x.find("<a:ext cx=\"10911840\" cy=\"1234440\"/>"), std::string::npos);
  EXPECT_EQ(count(x, "<a:tc>"), 15u);
  EXPECT_NE(x.find("<a:t>3.5</a:t>"), std::string::npos);
  EXPECT_NE(x.find("sz=\"1500\""), std::string::npos);
  // Either seven columns or, below, eleven rows are enough to bring the text down from 1500 to
  // 1200.
  EXPECT_NE(slide_xml({{"rows", {{1, 2, 3, 4, 5, 6, 7}}}}).find("sz=\"1200\""), std::string::npos);
  json eleven = json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back({"x"});
  EXPECT_NE(slide_xml({{"rows", eleven}}).find("sz=\"1200\""), std::string::npos);
}

TEST_F(PptxWriter, ImagePlacement) {
  dir.write("sq.png", png(1000, 1000));
  // These bytes start like a JPEG but hold no frame, so the picture is placed at 16 x 9.
  dir.write("photo.JPG", std::string("\xFF\xD8\xFF\xD9", 4) + std::string(20, '\0'));
  // If the slide has no picture, the search gives npos and substr throws, so a missing picture
  // cannot pass unnoticed.
  auto frame = [](const std::string& x) { return x.substr(x.find("<p:pic>")); };
  // The image fills the height 4617720 and is centred: 640080 + (10911840 - 4617720) / 2 =
  // 3787140. With bullets it is centred in the right half, which starts at 6096000. At 16 x 9 the
  // width is 4617720 * 16 / 9 = 8209280.
  struct Case {
    json slide;
    std::string want;
  } cases[] = {
      {{{"image", "sq.png"}}, "<a:off x=\"3787140\" y=\"1691640\"/><a:ext cx=\"4617720\" cy=\"4617720\"/>"},
      {{{"image", "sq.png"}, {"layout", "image"}, {"bullets", {"a"}}},
       "<a:off x=\"6515100\" y=\"1691640\"/><a:ext cx=\"4617720\" cy=\"4617720\"/>"},
      {{{"image", "photo.JPG"}}, "<a:off x=\"1991360\" y=\"1691640\"/><a:ext cx=\"8209280\" cy=\"4617720\"/>"},
  };
  for (const auto& c : cases) EXPECT_NE(frame(slide_xml(c.slide)).find(c.want), std::string::npos) << c.slide.dump();

  Built b = convert_ok({{"slides",
                         {{{"title", "t"}},
                          {{"image", "photo.JPG"}, {"notes", "n"}},
                          {{"title", "x"}},
                          {{"title", "x"}},
                          {{"image", "sq.png"}}}}});
  // Media files are numbered by image and not by slide: the images are on slides 2 and 5 but are
  // named 1 and 2.
  ASSERT_EQ(b.deck.media.size(), 2u);
  EXPECT_EQ(b.deck.media[0].name, "image1.jpeg");
  EXPECT_EQ(b.deck.media[1].name, "image2.png");
  EXPECT_EQ(b.deck.media[1].data, png(1000, 1000));
  // The image takes the second relationship and moves the notes to the third. The picture's embed
  // id must equal the image's relationship id, as checked last.
  const auto& rels = b.deck.slides[1].rels;
  ASSERT_EQ(rels.size(), 3u);
  EXPECT_EQ(rels[1].id, "rId2");
  EXPECT_EQ(rels[1].target, "../media/image1.jpeg");
  EXPECT_EQ(rels[2].id, "rId3");
  EXPECT_EQ(rels[2].kind, "notesSlide");
  EXPECT_NE(b.deck.slides[1].shapes.find("r:embed=\"rId2\""), std::string::npos);
}

// Whatever the name says, the bytes decide the stored type when they are a
// PNG or a JPEG; anything else is placed under the name's type at 16 x 9.
TEST_F(PptxWriter, ImagesAreStoredUnderTheTypeTheirBytesHave) {
  // The frame follows the opening marker directly. Its height bytes 00 64 come before the width
  // bytes 00 C8.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x64\x00\xC8", 11) + std::string(20, '\0');
  dir.write("photo.png", jpeg);                             // a JPEG saved as .png, 200 x 100
  dir.write("shot.jpg", png(4, 4));                         // a PNG saved as .jpg
  dir.write("tiny.png", std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR");  // too short to hold its size
  dir.write("odd.png", "GIF89a not really a png at all");
  dir.write("odd.jpeg", "GIF89a not really a jpeg either");
  // The 16 x 9 placement, shared by the three files whose size cannot be read.
  const std::string wide = "<a:off x=\"1991360\" y=\"1691640\"/><a:ext cx=\"8209280\" cy=\"4617720\"/>";
  struct Case {
    const char* image;
    const char* media;
    std::string frame;
  } cases[] = {
      {"photo.png", "image1.jpeg", "<a:off x=\"1478280\" y=\"1691640\"/><a:ext cx=\"9235440\" cy=\"4617720\"/>"},
      {"shot.jpg", "image1.png", "<a:off x=\"3787140\" y=\"1691640\"/><a:ext cx=\"4617720\" cy=\"4617720\"/>"},
      {"tiny.png", "image1.png", wide},
      {"odd.png", "image1.png", wide},
      {"odd.jpeg", "image1.jpeg", wide},
  };
  for (const auto& c : cases) {
    Built b = convert_ok({{"slides", {json::object(), {{"image", c.image}}}}});
    ASSERT_EQ(b.deck.media.size(), 1u) << c.image;
    EXPECT_EQ(b.deck.media[0].name, c.media) << c.image;
    // The file is stored byte for byte, with no conversion, even when its name and content
    // disagree.
    EXPECT_EQ(b.deck.media[0].data, dir.read(c.image)) << c.image;
    EXPECT_EQ(b.deck.slides[1].rels[1].target, std::string("../media/") + c.media) << c.image;
    const std::string& x = b.deck.slides[1].shapes;
    EXPECT_NE(x.substr(x.find("<p:pic>")).find(c.frame), std::string::npos) << c.image << "\n" << x;
  }
}

TEST_F(PptxWriter, OversizedImageIsRefused) {
  // The start is a valid PNG header and the length one byte over the limit, so size is the only
  // ground for refusal.
  std::string big = png(10, 10);
  big.resize(max_image_bytes + 1, '\0');
  dir.write("big.png", big);
  EXPECT_EQ(error({{"slides", {json::object(), {{"image", "big.png"}}}}}),
            "slide 2: reading big.png: the image is larger than 50 MB; only smaller images can be placed");
}

TEST_F(PptxWriter, BuildWritesAndErrorsLeaveTargetAlone) {
  fs::path target = dir / "deck.pptx";
  EXPECT_EQ(build({{"slides", {{{"title", "Hi"}}}}}, target, images), "1 slides");
  ASSERT_TRUE(fs::exists(target));
  // The size is noted before the failing build, so that the comparison after it shows the existing
  // file was neither emptied nor replaced.
  auto size = fs::file_size(target);
  EXPECT_THROW(build({{"slides", {json::object(), {{"image", "nope.png"}}}}}, target, images), Error);
  EXPECT_EQ(fs::file_size(target), size);
  // Written beneath the workspace root as the tool writes.
  dir.write("a.png", png(2, 1));
  // This time the target exists and is overwritten. The new file has to be larger, as it holds a
  // second slide and an image.
  EXPECT_EQ(build({{"slides", {json::object(), {{"image", "a.png"}}}}}, Destination(ws->root_handle(), target), images),
            "2 slides");
  EXPECT_GT(fs::file_size(target), size);
}

}  // namespace
}  // namespace halvane::office::pptx
