/*
 * Checks the way from request JSON to finished values: what read_spec accepts or rejects, then the
 * theme, layout, bullets and cell texts derived from it. Most inputs sit in case tables and pass
 * through read_spec first, so those tests cover reading and interpretation together. The bullet
 * and cell tests call their function directly. Failure messages in the table loops print the JSON
 * of the case, as the cases have no names.
 */
#include "tools/office/pptx_records.hpp"

#include <gtest/gtest.h>

#include "testing/error_of.hpp"
#include "util/error.hpp"

namespace halvane::office::pptx {
namespace {

using nlohmann::json;

// Gives the message of the error that read_spec raises, for comparison word for word; the record
// itself is not needed.
std::string read_error(const json& args) {
  return halvane::testing::error_of([&] { read_spec(args); });
}

TEST(PptxRecords, ReadingErrors) {
  // In nlohmann::json a braced list made up only of pairs that start with a string becomes an
  // object, other lists an array. The case with two faults, "bullets" and "title", must report
  // "bullets", because keys are visited in ascending order and the first error ends the reading.
  // The theme with four entries has three valid ones and fails on its length.
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"slides", nullptr}}, "invalid type: null, expected a sequence"},
      {{{"slides", {nullptr}}}, "invalid type: null, expected struct SlideSpec"},
      {{{"slides", json::array()}, {"theme", nullptr}}, "invalid type: null, expected struct ThemeSpec"},
      {{{"theme", {{"dark", nullptr}}}}, "invalid type: null, expected a boolean"},
      {{{"slides", {{{"title", 5}}}}}, "invalid type: integer `5`, expected a string"},
      {{{"slides", {{{"bullets", "x"}, {"title", 5}}}}}, "invalid type: string \"x\", expected a sequence"},
      {{{"slides", {{{"rows", {json::array({1}), "row"}}}}}}, "invalid type: string \"row\", expected a sequence"},
      {{{"theme", {"abc", true, "Font", 4}}}, "invalid length 4, expected fewer elements in array"},
      {"slides", "invalid type: string \"slides\", expected struct Spec"},
      {{{"slides", {{{"bullets", nullptr}}}}}, "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.args), c.want) << c.args.dump();
}

TEST(PptxRecords, DefaultsNullsAndArrayForm) {
  // An unknown key alone is no error and leaves all defaults in place.
  Spec s = read_spec({{"path", "deck.pptx"}});
  EXPECT_TRUE(s.slides.empty());
  EXPECT_FALSE(s.theme.dark);

  // Null is accepted for an optional text and means absent, whereas the cases above reject it for
  // a boolean or a list. The misspelt key is skipped, so bullets stays empty.
  s = read_spec({{"theme", {{"accent", nullptr}}}, {"slides", {{{"bulets", {"a"}}, {"quote", ""}}}}});
  EXPECT_FALSE(s.theme.accent);
  ASSERT_EQ(s.slides.size(), 1u);
  EXPECT_TRUE(s.slides[0].bullets.empty());
  ASSERT_TRUE(s.slides[0].quote);  // an empty quote is a present quote
  EXPECT_EQ(*s.slides[0].quote, "");

  // The array form fills fields by position and leaves the rest at their defaults, here the font.
  // json::array is needed for the slide, since plain braces would turn the pair into an object
  // with the key "bullets".
  s = read_spec({{"theme", {"#123456", true}}, {"slides", json::array({json::array({"bullets", "Title"})})}});
  EXPECT_EQ(s.theme.accent, "#123456");
  EXPECT_TRUE(s.theme.dark);
  EXPECT_FALSE(s.theme.font);
  ASSERT_EQ(s.slides.size(), 1u);
  EXPECT_EQ(s.slides[0].layout, "bullets");
  EXPECT_EQ(s.slides[0].title, "Title");
}

TEST(PptxRecords, Theme) {
  struct Case {
    json theme;
    std::string accent, font, background;
  } cases[] = {
      {json::object(), "305AFF", "Calibri", "FFFFFF"},
      {{{"accent", "#1e40af"}}, "1E40AF", "Calibri", "FFFFFF"},
      {{{"accent", "1e40af"}}, "1E40AF", "Calibri", "FFFFFF"},
      {{{"accent", " ##1e40af "}}, "1E40AF", "Calibri", "FFFFFF"},
      {{{"accent", "1e40a"}}, "305AFF", "Calibri", "FFFFFF"},
      {{{"accent", "oops"}, {"dark", true}}, "305AFF", "Calibri", "111318"},
      {{{"font", "  "}}, "305AFF", "Calibri", "FFFFFF"},
      {{{"font", " Fira & Co"}}, "305AFF", " Fira & Co", "FFFFFF"},
  };
  for (const auto& c : cases) {
    Theme t = resolve_theme(read_spec({{"theme", c.theme}}).theme);
    EXPECT_EQ(t.accent, c.accent) << c.theme.dump();
    EXPECT_EQ(t.font, c.font) << c.theme.dump();
    EXPECT_EQ(t.background, c.background) << c.theme.dump();
  }
  // Filled in field order, accent, dark, font, without the reader. It covers the palette colours
  // that the table leaves out, as that checks only the background.
  Theme dark = resolve_theme({std::nullopt, true, std::nullopt});
  EXPECT_EQ(dark.text, "F2F4F7");
  EXPECT_EQ(dark.muted, "A3ABBA");
  EXPECT_EQ(dark.line, "2C313C");
  EXPECT_EQ(dark.panel, "1A1E26");
}

TEST(PptxRecords, LayoutChoice) {
  // n is given apart from the slide, so a rule for later slides can be tested without building the
  // slides before it. Cases with two or more kinds of content pin down the precedence. "Title" and
  // " image" show that names must match exactly: on slide 1 an empty slide would be a title, but
  // the unknown name makes it bullets.
  struct Case {
    json slide;
    std::size_t n;
    Layout want;
  } cases[] = {
      {json::object(), 1, Layout::title},
      {json::object(), 2, Layout::bullets},
      {{{"bulets", {"x"}}}, 1, Layout::title},
      {{{"image", "a.png"}, {"quote", "q"}, {"left", {"l"}}}, 1, Layout::title},
      {{{"bullets", {nullptr}}}, 1, Layout::bullets},  // judged before items are dropped
      {{{"rows", {{"a"}}}}, 1, Layout::table},
      {{{"rows", {{"a"}}}, {"image", "a.png"}}, 2, Layout::table},
      {{{"image", "a.png"}, {"quote", "q"}}, 2, Layout::image},
      {{{"quote", ""}, {"left", {"l"}}}, 2, Layout::quote},
      {{{"right", {"r"}}}, 2, Layout::two_column},
      {{{"layout", "Title"}}, 1, Layout::bullets},
      {{{"layout", "bullets"}, {"rows", {{"a"}}}}, 2, Layout::bullets},
      {{{"layout", "title"}, {"bullets", {"a"}}}, 3, Layout::title},
      {{{"layout", "section"}}, 1, Layout::section},
      {{{"layout", "two_column"}}, 1, Layout::two_column},
      {{{"layout", "table"}}, 1, Layout::table},
      {{{"layout", "quote"}}, 1, Layout::quote},
      {{{"layout", "image"}}, 1, Layout::image},
      {{{"layout", " image"}}, 2, Layout::bullets},
      {{{"layout", nullptr}}, 1, Layout::title},
  };
  for (const auto& c : cases) {
    // The slide is wrapped as the only one in a request, so index 0 is right whatever n says.
    Spec s = read_spec({{"slides", {c.slide}}});
    EXPECT_EQ(choose_layout(s.slides[0], c.n), c.want) << c.slide.dump() << " at " << c.n;
  }
}

TEST(PptxRecords, BulletConversion) {
  // Five of the 17 items must vanish: the null, the empty and the blank string, the lone marker
  // and the object without text. Ten leading spaces would be level 5 and are capped at 4. Two
  // ideographic spaces take three bytes each, so 6 / 2 gives level 3.
  json items = {"Intro",
                "  - Detail",
                "      \u2022 Deeper",
                "          too deep",
                nullptr,
                "",
                "-",
                "   ",
                {{"text", "Obj"}, {"level", 9}},
                {{"level", 2}},
                {{"text", " x "}, {"level", -1}},
                {{"text", "y"}, {"level", 1.0}},
                42,
                true,
                json::array({1, 2}),
                "**Key** point",
                "\u3000\u3000ideographic"};
  // Object texts keep their spaces, as in " x ", while strings are trimmed. Only leading markers
  // go, which leaves "Key** point" with its inner stars.
  std::vector<Bullet> want = {{"Intro", 0},      {"Detail", 1}, {"Deeper", 3}, {"too deep", 4},
                              {"Obj", 4},        {" x ", 0},    {"y", 0},      {"42", 0},
                              {"true", 0},       {"[1,2]", 0},  {"Key** point", 0},
                              {"ideographic", 3}};
  // Comparing whole lists checks order, text and level in one step.
  EXPECT_EQ(to_bullets(items.get<std::vector<json>>()), want);
}

TEST(PptxRecords, CellText) {
  EXPECT_EQ(cell_text(nullptr), "");
  // A string comes back without quotes; the values below come back as JSON without added spaces.
  EXPECT_EQ(cell_text("Q1"), "Q1");
  EXPECT_EQ(cell_text(3.5), "3.5");
  EXPECT_EQ(cell_text(true), "true");
  EXPECT_EQ(cell_text(json::object({{"a", 1}})), "{\"a\":1}");
}

}  // namespace
}  // namespace halvane::office::pptx
