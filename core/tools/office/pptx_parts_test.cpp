/*
 * Builds small decks in memory, runs package_parts over them and compares the names, order and XML
 * texts that come back with literals. The tests on whole packages fill a Deck through deck(), then
 * read the result through names() for the order and content() for the text. Their indexes and
 * counts rest on one layout: 14 fixed parts, then two per slide, its XML and its relationships,
 * then the notes parts or the media, which no test here combines. A change in part order or
 * relationship numbering therefore breaks several tests at once.
 */
#include "tools/office/pptx_parts.hpp"

#include <gtest/gtest.h>

#include "testing/tools/office/pptx_test_support.hpp"
#include "tools/office/docx_parts.hpp"

namespace halvane::office::pptx {
namespace {

// DECL, PML and REL are macros rather than constants because the expected texts join them to
// neighbouring string literals at compile time, which a variable could not do.
#define DECL "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
#define PML "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" " \
            "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" " \
            "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\""
// Ends in a slash so that the relationship kind can follow directly: REL "slide" gives the full
// type of a slide relationship.
#define REL "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"

using test::light;

// Makes a deck of the given size whose slides differ only in their notes. The numbers in
// with_notes count slides from 1; one beyond the deck matches nothing, and one listed twice would
// add a second rId2 to its slide.
Deck deck(std::size_t slides, std::initializer_list<std::size_t> with_notes = {}) {
  Deck d;
  d.theme = light();
  d.title = "Plan";
  for (std::size_t n = 1; n <= slides; ++n) {
    Slide s;
    s.shapes = "<p:sp/>";
    s.background = "FFFFFF";
    // The layout takes rId1 on all slides, which leaves rId2 free for the notes page below.
    s.rels.push_back({"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"});
    for (std::size_t k : with_notes)
      if (k == n) {
        // Windows line ends and a blank line in the middle, so that the notes test can see how the
        // text is split into paragraphs.
        s.notes = "First\r\n\r\nThird";
        // The notes page carries the number of its slide, not a running count: notes on slide 2
        // alone point to notesSlide2.xml.
        s.rels.push_back({"rId2", "notesSlide", "../notesSlides/notesSlide" + std::to_string(n) + ".xml"});
      }
    d.slides.push_back(s);
  }
  return d;
}

std::vector<std::string> names(const PartList& parts) {
  std::vector<std::string> out;
  for (const Part& p : parts) out.push_back(p.name);
  return out;
}

// Finds a part by its exact name. The reference points into parts, so the list must outlive it;
// callers keep the list in a local variable rather than passing a temporary.
const std::string& content(const PartList& parts, std::string_view name) {
  for (const Part& p : parts)
    if (p.name == name) return p.content;
  // Static, because a reference to it is returned. The text makes an absent part show up in the
  // failure output as a plain mismatch.
  static const std::string none = "(missing)";
  return none;
}

using test::count;

TEST(PptxParts, ThreeSlidesWithoutNotes) {
  // The same clock goes into package_parts and, further down, into docx::core_props, so that the
  // two core property texts can be compared exactly.
  TestClock clock;
  PartList parts = package_parts(deck(3), clock);
  std::vector<std::string> want = {"[Content_Types].xml",
                                   "_rels/.rels",
                                   "docProps/core.xml",
                                   "docProps/app.xml",
                                   "ppt/presentation.xml",
                                   "ppt/_rels/presentation.xml.rels",
                                   "ppt/presProps.xml",
                                   "ppt/viewProps.xml",
                                   "ppt/tableStyles.xml",
                                   "ppt/slideMasters/slideMaster1.xml",
                                   "ppt/slideMasters/_rels/slideMaster1.xml.rels",
                                   "ppt/slideLayouts/slideLayout1.xml",
                                   "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                                   "ppt/theme/theme1.xml",
                                   "ppt/slides/slide1.xml",
                                   "ppt/slides/_rels/slide1.xml.rels",
                                   "ppt/slides/slide2.xml",
                                   "ppt/slides/_rels/slide2.xml.rels",
                                   "ppt/slides/slide3.xml",
                                   "ppt/slides/_rels/slide3.xml.rels"};
  // Compares the whole list, so an extra, absent or moved part fails here: 14 fixed parts and 3
  // times 2 slide parts make 20.
  EXPECT_EQ(names(parts), want);
  // The 20 parts include the content types part itself and 7 relationship parts, none of which
  // gets an override; 20 - 1 - 7 = 12.
  EXPECT_EQ(count(content(parts, "[Content_Types].xml"), "<Override "), 12u);
  // Slide n gets the id 255 + n and the relationship 10 + n, so slide 3 is id 258 with rId13. The
  // gap below rId11 keeps slide ids unchanged when a notes master takes rId6.
  EXPECT_EQ(content(parts, "ppt/presentation.xml"),
            DECL "<p:presentation " PML " saveSubsetFonts=\"1\"><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" "
                 "r:id=\"rId1\"/></p:sldMasterIdLst><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId11\"/><p:sldId "
                 "id=\"257\" r:id=\"rId12\"/><p:sldId id=\"258\" r:id=\"rId13\"/></p:sldIdLst><p:sldSz "
                 "cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/><p:defaultTextStyle>"
                 "<a:defPPr><a:defRPr lang=\"en-GB\"/></a:defPPr></p:defaultTextStyle></p:presentation>");
  // The title set in deck() must arrive here, in the same form that the docx writer gives it.
  EXPECT_EQ(content(parts, "docProps/core.xml"), docx::core_props("Plan", clock));
  EXPECT_EQ(content(parts, "docProps/app.xml"),
            DECL "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
                 "<Application>Halvane</Application><PresentationFormat>Widescreen</PresentationFormat>"
                 "<Slides>3</Slides></Properties>");
  EXPECT_EQ(content(parts, "_rels/.rels"),
            DECL "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                 "<Relationship Id=\"rId1\" Type=\"" REL "officeDocument\" Target=\"ppt/presentation.xml\"/>"
                 "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/"
                 "metadata/core-properties\" Target=\"docProps/core.xml\"/><Relationship Id=\"rId3\" Type=\"" REL
                 "extended-properties\" Target=\"docProps/app.xml\"/></Relationships>");
  // The shape fragment from deck() must land unchanged inside the shape tree, after the group
  // properties, and the background colour in the fill.
  EXPECT_EQ(content(parts, "ppt/slides/slide2.xml"),
            DECL "<p:sld " PML "><p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"FFFFFF\"/></a:solidFill>"
                 "<a:effectLst/></p:bgPr></p:bg><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/>"
                 "<p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/>"
                 "<a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr><p:sp/></p:spTree>"
                 "</p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>");
  EXPECT_EQ(content(parts, "ppt/slideLayouts/_rels/slideLayout1.xml.rels"),
            DECL "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                 "<Relationship Id=\"rId1\" Type=\"" REL "slideMaster\" Target=\"../slideMasters/slideMaster1.xml\"/>"
                 "</Relationships>");
  EXPECT_EQ(content(parts, "ppt/tableStyles.xml"),
            DECL "<a:tblStyleLst xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                 "def=\"{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}\"/>");
  std::string rels = content(parts, "ppt/_rels/presentation.xml.rels");
  // rId6 belongs to the notes master, so a deck without notes must leave the number unused rather
  // than move another part into it.
  EXPECT_EQ(rels.find("rId6"), std::string::npos);
  EXPECT_NE(rels.find("<Relationship Id=\"rId13\" Type=\"" REL "slide\" Target=\"slides/slide3.xml\"/>"),
            std::string::npos);
}

TEST(PptxParts, NotesOnOneSlide) {
  // The default clock will do, as the core properties are not compared here.
  PartList parts = package_parts(deck(3, {2}));
  std::vector<std::string> all = names(parts);
  // Skips the 20 parts that the test above checks for a deck of three slides, leaving what the
  // notes add. Fewer than 20 names would put the start past the end.
  std::vector<std::string> tail(all.begin() + 20, all.end());
  std::vector<std::string> want = {"ppt/theme/theme2.xml", "ppt/notesMasters/notesMaster1.xml",
                                   "ppt/notesMasters/_rels/notesMaster1.xml.rels",
                                   "ppt/notesSlides/notesSlide2.xml",
                                   "ppt/notesSlides/_rels/notesSlide2.xml.rels"};
  EXPECT_EQ(tail, want);
  // The notes master has a theme part of its own, with the same text as the slides' theme.
  EXPECT_EQ(content(parts, "ppt/theme/theme2.xml"), content(parts, "ppt/theme/theme1.xml"));
  // The notes master list has to stand between the slide master list and the slide list, since the
  // schema fixes the order of these elements.
  EXPECT_NE(content(parts, "ppt/presentation.xml")
                .find("<p:notesMasterIdLst><p:notesMasterId r:id=\"rId6\"/></p:notesMasterIdLst><p:sldIdLst>"),
            std::string::npos);
  EXPECT_NE(content(parts, "ppt/_rels/presentation.xml.rels")
                .find("<Relationship Id=\"rId5\" Type=\"" REL "tableStyles\" Target=\"tableStyles.xml\"/>"
                      "<Relationship Id=\"rId6\" Type=\"" REL "notesMaster\" Target=\"notesMasters/notesMaster1.xml\"/>"
                      "<Relationship Id=\"rId11\""),
            std::string::npos);
  const std::string& ct = content(parts, "[Content_Types].xml");
  // The 12 overrides of a three-slide deck plus the second theme, the notes master and one notes
  // page.
  EXPECT_EQ(count(ct, "<Override "), 15u);
  // The override order is not the archive order: the notes master follows the last slide here,
  // while in the archive theme2.xml comes between them.
  EXPECT_NE(ct.find("slide3.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>"
                    "<Override PartName=\"/ppt/notesMasters/notesMaster1.xml\""),
            std::string::npos);
  // The notes page links back to its slide, and the slide's own rId2 from deck() links forward to
  // the page. Targets are relative to the folder of the notes page, hence the leading "../".
  EXPECT_EQ(content(parts, "ppt/notesSlides/_rels/notesSlide2.xml.rels"),
            DECL "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                 "<Relationship Id=\"rId1\" Type=\"" REL "notesMaster\" Target=\"../notesMasters/notesMaster1.xml\"/>"
                 "<Relationship Id=\"rId2\" Type=\"" REL "slide\" Target=\"../slides/slide2.xml\"/></Relationships>");
  const std::string& page = content(parts, "ppt/notesSlides/notesSlide2.xml");
  // "First\r\n\r\nThird" must give three paragraphs: the blank line stays as an empty one and no
  // carriage return is left in the text.
  EXPECT_NE(page.find("<p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang=\"en-GB\" dirty=\"0\"/><a:t>First</a:t>"
                      "</a:r></a:p><a:p><a:r><a:rPr lang=\"en-GB\" dirty=\"0\"/><a:t></a:t></a:r></a:p><a:p><a:r>"
                      "<a:rPr lang=\"en-GB\" dirty=\"0\"/><a:t>Third</a:t></a:r></a:p></p:txBody>"),
            std::string::npos)
      << page;
}

TEST(PptxParts, ThemePalettesAndFont) {
  Theme t = light();
  // The ampersand must come out escaped in both the heading and the body font.
  t.font = "Fira & Co";
  std::string x = theme(t);
  EXPECT_NE(x.find("<a:dk1><a:srgbClr val=\"1C2230\"/></a:dk1>"), std::string::npos);
  EXPECT_NE(x.find("<a:majorFont><a:latin typeface=\"Fira &amp; Co\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/>"
                   "</a:majorFont><a:minorFont><a:latin typeface=\"Fira &amp; Co\"/>"),
            std::string::npos);
  // Only background and text change, so the different dk1 below has to come from these two fields.
  // The text x was made earlier and still holds the light theme.
  t.background = "111318";
  t.text = "F2F4F7";
  // On the dark palette dk1 is 000000, not the light text colour F2F4F7.
  EXPECT_NE(theme(t).find("<a:dk1><a:srgbClr val=\"000000\"/></a:dk1><a:lt1>"), std::string::npos);
  EXPECT_TRUE(x.starts_with(DECL "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                                 "name=\"Halvane\"><a:themeElements><a:clrScheme name=\"Halvane\"><a:dk1>"));
  // Three background fills are expected because the theme schema asks for at least three in this
  // list.
  EXPECT_TRUE(x.ends_with("<a:bgFillStyleLst><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill><a:solidFill>"
                          "<a:schemeClr val=\"phClr\"/></a:solidFill><a:solidFill><a:schemeClr val=\"phClr\"/>"
                          "</a:solidFill></a:bgFillStyleLst></a:fmtScheme></a:themeElements><a:objectDefaults/>"
                          "<a:extraClrSchemeLst/></a:theme>"));
}

TEST(PptxParts, MediaAfterSlides) {
  Deck d = deck(2);
  d.media = {{"image1.jpeg", "J"}, {"image2.png", "P"}};
  PartList parts = package_parts(d);
  // 14 fixed parts, 4 for two slides and 2 images. The assertion stops the test before the indexes
  // below could run past the end.
  ASSERT_EQ(parts.size(), 20u);
  EXPECT_EQ(parts[18].name, "ppt/media/image1.jpeg");
  // Image bytes pass through as they are, and the deck's order is kept.
  EXPECT_EQ(parts[18].content, "J");
  EXPECT_EQ(parts[19].name, "ppt/media/image2.png");
}

}  // namespace
}  // namespace halvane::office::pptx
