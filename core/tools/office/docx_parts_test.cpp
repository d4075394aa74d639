/*
 * Checks the texts of the package parts: one small document is compared byte for byte with stored
 * files, and the other tests look at single parts or count them. Parts are reached by index, in
 * the order package_parts gives, so the table in the first test also tells what the later indexes
 * mean.
 */
#include "tools/office/docx_parts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tools/office/docx.hpp"
#include "tools/office/xml.hpp"

namespace halvane::office::docx {
namespace {

// Binary mode keeps line ends as they are in the file, which a byte comparison needs. A missing
// file is reported and yields an empty string, since ASSERT macros cannot be used in a function
// that returns a value.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(HALVANE_SOURCE_DIR) + "/core/tools/office/testdata/small/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds markup characters in the title and the link, spaces around the subtitle, and a "5)" after
// "1.", which begins a second list because markdown starts a new one when the delimiter changes.
const nlohmann::json small_document = {
    {"title", "Q3 <plan> & more"},
    {"subtitle", "  draft "},
    {"markdown", "# Intro\n\nSee [site](https://a.example/?x=1&y=2).\n\n1. one\n5) two\n"},
};

constexpr std::int64_t at_2026_03_05 = 1772719629123'000'000;  // 2026-03-05T14:07:09.123Z

TEST(WordParts, SmallDocumentByteForByte) {
  TestClock clock(at_2026_03_05);
  Converted c = convert(small_document, clock);
  const std::pair<const char*, const char*> order[] = {
      {"[Content_Types].xml", "content_types.xml"},
      {"_rels/.rels", "rels.xml"},
      {"docProps/core.xml", "core.xml"},
      {"docProps/app.xml", "app.xml"},
      {"word/document.xml", "document.xml"},
      {"word/_rels/document.xml.rels", "document_rels.xml"},
      {"word/styles.xml", "styles.xml"},
      {"word/numbering.xml", "numbering.xml"},
      {"word/settings.xml", "settings.xml"},
      {"word/footer1.xml", "footer1.xml"},
  };
  // Has to stop the test on failure, as the loop below indexes order by the size of the other
  // list.
  ASSERT_EQ(c.parts.size(), std::size(order));
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    EXPECT_EQ(c.parts[i].name, order[i].first);
    EXPECT_EQ(c.parts[i].content, golden(order[i].second)) << order[i].first;
  }
  // Intro, See, site, the full stop after the link, one and two. Text is counted event by event,
  // and title and subtitle are left out.
  EXPECT_EQ(c.writer.words, 6u);
  EXPECT_EQ(c.writer.headings, 1u);
}

TEST(WordParts, WithoutPageNumbersThereIsNoFooter) {
  nlohmann::json args = {{"markdown", "plain"}, {"page_numbers", false}};
  Converted c = convert(args);
  ASSERT_EQ(c.parts.size(), 9u);
  for (const Part& p : c.parts) {
    EXPECT_NE(p.name, "word/footer1.xml");
    EXPECT_EQ(p.content.find("footer1"), std::string::npos) << p.name;
    EXPECT_EQ(p.content.find("footerReference"), std::string::npos) << p.name;
  }
  // Without links and numbered lists: the three fixed relationships and the
  // single bullet numbering.
  EXPECT_EQ(c.parts[5].content,
            std::string(office::xml_declaration) +
                "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                "relationships/styles\" Target=\"styles.xml\"/><Relationship Id=\"rId2\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering\" "
                "Target=\"numbering.xml\"/><Relationship Id=\"rId3\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings\" "
                "Target=\"settings.xml\"/></Relationships>");
  const std::string& numbering = c.parts[7].content;
  // The closing tag in the search text shows that no instance follows the bullet one.
  EXPECT_NE(numbering.find("<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering>"),
            std::string::npos);
  EXPECT_NE(numbering.find("w:abstractNumId=\"1\""), std::string::npos);
}

TEST(WordParts, PageNumbersAreOnUnlessFalse) {
  // Just the JSON value false turns the footer off; the string "false", zero and null leave it on.
  for (const nlohmann::json& value : {nlohmann::json("false"), nlohmann::json(0), nlohmann::json(nullptr),
                                      nlohmann::json(true)}) {
    nlohmann::json args = {{"markdown", ""}, {"page_numbers", value}};
    EXPECT_EQ(convert(args).parts.size(), 10u) << value.dump();
  }
}

TEST(WordParts, CorePropertiesTitleAndTime) {
  TestClock clock(at_2026_03_05);
  std::string core = core_props("", clock);
  EXPECT_NE(core.find("<dc:title></dc:title>"), std::string::npos);
  EXPECT_NE(core.find(">2026-03-05T14:07:09Z</dcterms:created>"), std::string::npos);
  EXPECT_NE(core.find(">2026-03-05T14:07:09Z</dcterms:modified>"), std::string::npos);
  // A blank title is left out of the document and the properties alike.
  nlohmann::json args = {{"markdown", "x"}, {"title", " \u3000 "}};
  Converted c = convert(args, clock);
  // Index 2 is docProps/core.xml. It must equal the text for an empty title, as U+3000 counts as
  // white space too.
  EXPECT_EQ(c.parts[2].content, core);
  EXPECT_EQ(c.writer.body.find("Title"), std::string::npos);
}

}  // namespace
}  // namespace halvane::office::docx
