/*
 * Checks the conversion from markdown to Word by comparing exact markup, along with the page break
 * rewriting and the link check it depends on. The conversion tests look at writer.body for the
 * paragraphs and at parts by index: 2 for the core properties, 5 for the document's relationships,
 * 7 for the numbering. A change to the order of parts therefore breaks tests that are not about
 * order.
 */
#include "tools/office/docx.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "tools/office/docx_cases.hpp"
#include "util/error.hpp"

namespace halvane::office::docx {
namespace {

using namespace cases;

TEST(WordBody, EveryMarkdownConstruct) {
  for (const Case& c : all()) {
    Converted out = convert({{"markdown", c.markdown}});
    EXPECT_EQ(out.writer.body, c.body) << c.name;
    // Cases without a summary check the body alone; the others also write a file, each into a
    // temporary directory of its own.
    if (!c.summary.empty()) {
      testing::TempDir dir;
      EXPECT_EQ(build({{"markdown", c.markdown}}, dir / "x.docx"), c.summary) << c.name;
    }
  }
}

TEST(WordBody, TitleAndSubtitleKeepTheirSpacesAndCountNoWords) {
  Converted c = convert({{"markdown", "body"}, {"title", "  Q3 plan  "}, {"subtitle", "for <all>"}});
  EXPECT_EQ(c.writer.body,
            p(style("Title"), r("  Q3 plan  ")) + p(style("Subtitle"), r("for &lt;all&gt;")) + p("", r("body")));
  // The one word is "body"; title and subtitle are not counted.
  EXPECT_EQ(c.writer.words, 1u);
  EXPECT_NE(c.parts[2].content.find("<dc:title>  Q3 plan  </dc:title>"), std::string::npos);

  // Titles of the wrong type or only white space are left out.
  for (const nlohmann::json& title : {nlohmann::json(" \t\n"), nlohmann::json(5), nlohmann::json::array()}) {
    Converted none = convert({{"markdown", ""}, {"title", title}, {"subtitle", title}});
    EXPECT_EQ(none.writer.body, "") << title.dump();
  }
}

TEST(WordBody, NumberedListsEachGetANumbering) {
  Converted c = convert({{"markdown", "1. a\n\n- b\n\n<!-- -->\n\n5. c\n"}});
  EXPECT_EQ(c.writer.ordered_lists, 2u);
  const std::string& numbering = c.parts[7].content;
  // The bullet list in between uses instance 1, so the two ordered lists get 2 and 3. Each starts
  // at 1, although the second is written with a 5.
  for (const char* id : {"2", "3"})
    EXPECT_NE(numbering.find(std::string("<w:num w:numId=\"") + id +
                             "\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride "
                             "w:val=\"1\"/></w:lvlOverride></w:num>"),
              std::string::npos);
  EXPECT_EQ(numbering.find("w:numId=\"4\""), std::string::npos);
}

TEST(WordBody, LinksBecomeEscapedExternalRelationships) {
  // The same destination twice makes two relationships, since links are numbered by place and not
  // by address.
  Converted c = convert({{"markdown", "[a](https://x.example/?q=1&r=2) [b](https://x.example/?q=1&r=2)"}});
  const std::string& rels = c.parts[5].content;
  for (const char* id : {"rIdL0", "rIdL1"})
    EXPECT_NE(rels.find(std::string("<Relationship Id=\"") + id +
                        "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                        "hyperlink\" Target=\"https://x.example/?q=1&amp;r=2\" TargetMode=\"External\"/>"),
              std::string::npos)
        << id;
}

TEST(WordBody, EveryLinkButThoseThatRunSomethingGetsItsNumberedRelationship) {
  Converted c = convert({{"markdown", "[a](javascript:x) [b](notes.md) [c](#top) [d](FILE:///etc) [e](www.example.com)"}});
  const std::string& rels = c.parts[5].content;
  auto rel = [](int n, const std::string& target) {
    return "<Relationship Id=\"rIdL" + std::to_string(n) +
           "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" Target=\"" +
           target + "\" TargetMode=\"External\"/>";
  };
  // Links 0 and 3 are refused but keep their numbers, so the others stay at 1, 2 and 4 in both the
  // relationships and the body.
  for (const auto& [n, target] : {std::pair{1, "notes.md"}, {2, "#top"}, {4, "www.example.com"}}) {
    EXPECT_NE(rels.find(rel(n, target)), std::string::npos) << target;
    EXPECT_NE(c.writer.body.find("<w:hyperlink r:id=\"rIdL" + std::to_string(n) + "\">"), std::string::npos) << n;
  }
  for (const char* gone : {"rIdL0", "rIdL3", "javascript", "FILE"}) {
    EXPECT_EQ(rels.find(gone), std::string::npos) << gone;
    EXPECT_EQ(c.writer.body.find(gone), std::string::npos) << gone;
  }
}

TEST(WordBody, LinksThatRunSomethingAreKnownInEverySpelling) {
  // The false cases mark the edges: a slash before the colon makes it a path, an empty scheme is
  // no scheme, and ftp and tel count as ordinary links.
  const std::pair<const char*, bool> cases[] = {
      {"javascript:alert(1)", true}, {"JavaScript:x", true}, {" java\tscript:x", true}, {"vbscript:x", true},
      {"data:text/html,x", true},    {"file:///etc/passwd", true}, {"FILE:x", true}, {"C:\\tools\\x.exe", true},
      {"c:/x.exe", true},            {"\\\\host\\share\\x.exe", true},
      {"https://x.example", false},  {"HTTP://x.example", false}, {"mailto:a@x.example", false},
      {"notes.md", false},           {"#top", false}, {"www.example.com", false}, {"", false},
      {"docs/a:b.md", false},        {":x", false}, {"ftp://x.example", false}, {"tel:+441234", false},
  };
  for (const auto& [url, runs] : cases) EXPECT_EQ(runs_something(url), runs) << url;
}

TEST(WordBody, MarkdownMustBeAString) {
  // A missing key, a number, null and arguments that are not an object must all give the same
  // message.
  for (const nlohmann::json& args :
       {nlohmann::json::object(), nlohmann::json{{"markdown", 1}}, nlohmann::json{{"markdown", nullptr}},
        nlohmann::json::array()}) {
    try {
      convert(args);
      FAIL() << args.dump();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "missing string argument `markdown`");
    }
  }
}

TEST(MarkPageBreaks, RewritesRuleLinesOnly) {
  // A line of exactly three hyphens, spaces around it aside, becomes the marker between two blank
  // lines; four hyphens or a gap among them do not count. Line ends come out as LF and the last
  // one is dropped, while a CR without an LF stays.
  EXPECT_EQ(mark_page_breaks("a\r\n --- \r\nb\n"), "a\n\n<!--pagebreak-->\n\nb");
  EXPECT_EQ(mark_page_breaks("----\n-- -\n"), "----\n-- -");
  EXPECT_EQ(mark_page_breaks("x\r"), "x\r");
  EXPECT_EQ(mark_page_breaks("\n\n"), "\n");
  EXPECT_EQ(mark_page_breaks("---"), "\n<!--pagebreak-->\n");
}

}  // namespace
}  // namespace halvane::office::docx
