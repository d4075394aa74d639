/*
 * The fragments are compared with whole expected strings, so even a reordered attribute or an
 * added space makes a test fail. Small helpers assemble the repeated parts of those strings, and
 * the theme comes from the shared light() support. The image tests build minimal PNG and JPEG
 * headers byte by byte and pass them to the size probe, with no image files involved.
 */
#include "tools/office/pptx_shapes.hpp"

#include <gtest/gtest.h>

#include "testing/tools/office/pptx_test_support.hpp"

namespace halvane::office::pptx {
namespace {

using test::light;

// Builds the expected run independently of the code under test. The text is inserted as it is, so
// callers pass the escaped form, such as "a &lt; b".
std::string run(std::string_view text, bool bold, bool italic = false, unsigned size = 1800,
                std::string_view colour = "1C2230") {
  return std::string("<a:r><a:rPr lang=\"en-GB\" sz=\"") + std::to_string(size) + "\"" + (bold ? " b=\"1\"" : "") +
         (italic ? " i=\"1\"" : "") + " dirty=\"0\"><a:solidFill><a:srgbClr val=\"" + std::string(colour) +
         "\"/></a:solidFill></a:rPr><a:t>" + std::string(text) + "</a:t></a:r>";
}

TEST(PptxRuns, DoubleAsterisksSwitchBold) {
  // The cases cover markers in the middle, markers round the whole text, a marker that is never
  // closed, markers with nothing between them, and characters that need escaping. An unclosed
  // marker leaves the rest bold, and the space after it is kept.
  struct Case {
    std::string_view text;
    std::string want;
  } cases[] = {
      {"plain **bold** plain", run("plain ", false) + run("bold", true) + run(" plain", false)},
      {"**all bold**", run("all bold", true)},
      {"a ** b", run("a ", false) + run(" b", true)},
      {"****", ""},
      {"a < b & \"c\"", run("a &lt; b &amp; &quot;c&quot;", false)},
  };
  for (const auto& c : cases) EXPECT_EQ(runs(c.text, 1800, "1C2230", false, false), c.want) << c.text;
  // With bold for all, the markers are still removed but both pieces come out bold; italic
  // likewise applies to both.
  EXPECT_EQ(runs("x **y**", 1800, "1C2230", true, true), run("x ", true, true) + run("y", true, true));
}

TEST(PptxParagraphs, PlainLinesAndEmptyText) {
  const std::string end = "<a:endParaRPr lang=\"en-GB\" sz=\"1800\" dirty=\"0\"/></a:p>";
  const std::string start = "<a:p><a:pPr algn=\"l\"><a:buNone/></a:pPr>";
  // The carriage return does not reach the output, and the final line feed adds no third
  // paragraph.
  EXPECT_EQ(plain_para("Line one\r\nLine two\n", 1800, "1C2230", false),
            start + run("Line one", false) + end + start + run("Line two", false) + end);
  // The empty text still gives one paragraph, but without the alignment properties that a real
  // line has.
  EXPECT_EQ(plain_para("", 1800, "1C2230", false), "<a:p>" + end);
  // The blank line in the middle survives as a paragraph with no run, carrying its size only in
  // the end properties.
  EXPECT_EQ(plain_para("a\n\nb", 1800, "1C2230", true),
            start + run("a", true) + end + start + end + start + run("b", true) + end);
  EXPECT_EQ(quote_paras("", 3200, light()), "<a:p><a:endParaRPr lang=\"en-GB\" sz=\"3200\" dirty=\"0\"/></a:p>");
  // Quote paragraphs with text end without end properties, which is where they differ from plain
  // ones.
  EXPECT_EQ(quote_paras("To be\r\n", 3200, light()), start + run("To be", false, true, 3200) + "</a:p>");
}

TEST(PptxParagraphs, BulletLevels) {
  Theme t = light();
  std::string top = bullet_paras({{"Intro", 0}}, t, 2200);
  EXPECT_EQ(top,
            "<a:p><a:pPr marL=\"342900\" indent=\"-285750\"><a:spcBef><a:spcPts val=\"1000\"/></a:spcBef>"
            "<a:buClr><a:srgbClr val=\"305AFF\"/></a:buClr><a:buFont typeface=\"Arial\"/><a:buChar char=\"\u2022\"/>"
            "</a:pPr>" +
                run("Intro", false, false, 2200) + "</a:p>");
  // At level 2 the margin is 342900 * 2 + 342900 = 1028700 and the size 2200 - 300 = 1900. The
  // muted colour, the dash and the smaller spacing apply to every level below the top.
  std::string deep = bullet_paras({{"Deeper", 2}}, t, 2200);
  EXPECT_EQ(deep,
            "<a:p><a:pPr marL=\"1028700\" indent=\"-285750\"><a:spcBef><a:spcPts val=\"400\"/></a:spcBef>"
            "<a:buClr><a:srgbClr val=\"305AFF\"/></a:buClr><a:buFont typeface=\"Arial\"/><a:buChar char=\"\u2013\"/>"
            "</a:pPr>" +
                run("Deeper", false, false, 1900, "5B6472") + "</a:p>");
  // Here no size is written, unlike the empty plain and quote texts above.
  EXPECT_EQ(bullet_paras({}, t, 2200), "<a:p><a:endParaRPr lang=\"en-GB\" dirty=\"0\"/></a:p>");
}

// One Shapes value serves the whole test. Clearing xml between steps isolates each fragment while
// next_id runs on, so the expected ids depend on the order of these calls.
TEST(PptxShapes, IdsCountFromTwoInPlacementOrder) {
  Shapes sh;
  sh.rect(1, 2, 3, 4, "ABCDEF");
  EXPECT_EQ(sh.xml,
            "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Shape 2\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm>"
            "<a:off x=\"1\" y=\"2\"/><a:ext cx=\"3\" cy=\"4\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/>"
            "</a:prstGeom><a:solidFill><a:srgbClr val=\"ABCDEF\"/></a:solidFill><a:ln><a:noFill/></a:ln></p:spPr>"
            "</p:sp>");
  sh.xml.clear();
  // The bare paragraph shows that the markup passed in is spliced without being changed or
  // escaped.
  sh.text(5, 6, 7, 8, "ctr", "<a:p/>");
  EXPECT_EQ(sh.xml,
            "<p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"Text 3\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr>"
            "<p:spPr><a:xfrm><a:off x=\"5\" y=\"6\"/><a:ext cx=\"7\" cy=\"8\"/></a:xfrm><a:prstGeom prst=\"rect\">"
            "<a:avLst/></a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr wrap=\"square\" lIns=\"0\" tIns=\"0\" "
            "rIns=\"0\" bIns=\"0\" anchor=\"ctr\"><a:normAutofit/></a:bodyPr><a:lstStyle/><a:p/></p:txBody></p:sp>");
  sh.xml.clear();
  sh.title(9, 10, 11, 12, "b", "<a:p/>");
  EXPECT_EQ(sh.xml,
            "<p:sp><p:nvSpPr><p:cNvPr id=\"4\" name=\"Title 4\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr>"
            "<p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"9\" y=\"10\"/>"
            "<a:ext cx=\"11\" cy=\"12\"/></a:xfrm></p:spPr><p:txBody><a:bodyPr vert=\"horz\" wrap=\"square\" "
            "lIns=\"0\" tIns=\"0\" rIns=\"0\" bIns=\"0\" anchor=\"b\"><a:normAutofit/></a:bodyPr><a:lstStyle/>"
            "<a:p/></p:txBody></p:sp>");
  sh.xml.clear();
  // The footer has no shape kind of its own: it appears as "Text 5" and uses up one id like the
  // others.
  sh.footer(7, light());
  EXPECT_EQ(sh.xml,
            "<p:sp><p:nvSpPr><p:cNvPr id=\"5\" name=\"Text 5\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr>"
            "<p:spPr><a:xfrm><a:off x=\"10637520\" y=\"6400800\"/><a:ext cx=\"914400\" cy=\"274320\"/></a:xfrm>"
            "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr "
            "wrap=\"square\" lIns=\"0\" tIns=\"0\" rIns=\"0\" bIns=\"0\" anchor=\"ctr\"><a:normAutofit/></a:bodyPr>"
            "<a:lstStyle/><a:p><a:pPr algn=\"r\"><a:buNone/></a:pPr><a:fld "
            "id=\"{B6F15528-21DE-4FAA-801E-634DDDAF4B2B}\" type=\"slidenum\"><a:rPr lang=\"en-GB\" sz=\"1000\" "
            "dirty=\"0\"><a:solidFill><a:srgbClr val=\"5B6472\"/></a:solidFill></a:rPr><a:t>7</a:t></a:fld></a:p>"
            "</p:txBody></p:sp>");
  sh.xml.clear();
  sh.picture("rId2", 1, 2, 3, 4);
  EXPECT_EQ(sh.xml,
            "<p:pic><p:nvPicPr><p:cNvPr id=\"6\" name=\"Picture 6\"/><p:cNvPicPr><a:picLocks noChangeAspect=\"1\"/>"
            "</p:cNvPicPr><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed=\"rId2\"/><a:stretch><a:fillRect/>"
            "</a:stretch></p:blipFill><p:spPr><a:xfrm><a:off x=\"1\" y=\"2\"/><a:ext cx=\"3\" cy=\"4\"/></a:xfrm>"
            "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>");
  // Five shapes were placed, taking ids 2 to 6.
  EXPECT_EQ(sh.next_id, 7u);
}

TEST(PptxShapes, TableCells) {
  Shapes sh;
  Theme t = light();
  // Three rows of two columns reach each kind of fill: header, odd row and even row. There is an
  // empty cell in both the header and the body.
  sh.table(640080, 1691640, 100, 2, {{"Q1 & Q2", ""}, {"a", "b"}, {"c", ""}}, 1500, t);
  // Rebuilds one expected cell. The text must be given already escaped, and the colour plays no
  // part when the text is empty, because such a cell holds only an empty paragraph.
  auto cell = [&](std::string_view text, bool header, std::string_view colour, std::string_view fill) {
    std::string border = "w=\"9525\" cmpd=\"sng\"><a:solidFill><a:srgbClr val=\"D5DAE3\"/></a:solidFill>";
    std::string p = text.empty() ? "<a:p><a:endParaRPr lang=\"en-GB\" dirty=\"0\"/></a:p>"
                                 : std::string("<a:p><a:r><a:rPr lang=\"en-GB\" sz=\"1500\"") +
                                       (header ? " b=\"1\"" : "") + " dirty=\"0\"><a:solidFill><a:srgbClr val=\"" +
                                       std::string(colour) + "\"/></a:solidFill></a:rPr><a:t>" + std::string(text) +
                                       "</a:t></a:r></a:p>";
    return "<a:tc><a:txBody><a:bodyPr/><a:lstStyle/>" + p +
           "</a:txBody><a:tcPr marL=\"91440\" marR=\"91440\" marT=\"45720\" marB=\"45720\" anchor=\"ctr\"><a:lnL " +
           border + "</a:lnL><a:lnR " + border + "</a:lnR><a:lnT " + border + "</a:lnT><a:lnB " + border +
           "</a:lnB><a:solidFill><a:srgbClr val=\"" + std::string(fill) + "\"/></a:solidFill></a:tcPr></a:tc>";
  };
  // The frame's extent follows from the content: 2 columns * 100 = 200 wide and 3 rows * 411480 =
  // 1234440 high. Row 1 has the background colour and row 2 the panel colour.
  std::string want =
      "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"2\" name=\"Table 2\"/><p:cNvGraphicFramePr>"
      "<a:graphicFrameLocks noGrp=\"1\"/></p:cNvGraphicFramePr><p:nvPr/></p:nvGraphicFramePr><p:xfrm>"
      "<a:off x=\"640080\" y=\"1691640\"/><a:ext cx=\"200\" cy=\"1234440\"/></p:xfrm><a:graphic><a:graphicData "
      "uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\"><a:tbl><a:tblPr firstRow=\"1\" "
      "bandRow=\"1\"/><a:tblGrid><a:gridCol w=\"100\"/><a:gridCol w=\"100\"/></a:tblGrid><a:tr h=\"411480\">" +
      cell("Q1 &amp; Q2", true, "FFFFFF", "305AFF") + cell("", true, "FFFFFF", "305AFF") + "</a:tr><a:tr h=\"411480\">" +
      cell("a", false, "1C2230", "FFFFFF") + cell("b", false, "1C2230", "FFFFFF") + "</a:tr><a:tr h=\"411480\">" +
      cell("c", false, "1C2230", "F4F6FA") + cell("", false, "1C2230", "F4F6FA") +
      "</a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
  EXPECT_EQ(sh.xml, want);
}

// Eight signature bytes, a four-byte chunk length and "IHDR" put the width at offset 16 and the
// height at 20, where the probe reads them. The size argument cuts or pads the result, to test the
// minimum length.
std::string png_header(std::uint32_t w, std::uint32_t h, std::size_t size = 33) {
  std::string b = "\x89PNG\r\n\x1a\n";
  // The explicit length is needed because the literal begins with zero bytes, which would
  // otherwise end the string at once.
  b += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>(v >> s & 0xFF);
  b.resize(size, '\0');
  return b;
}

// The first segment starts at 2 and the frame marker at 20, so the probe must skip one segment
// correctly before it finds the height at 25 and the width at 27.
std::string jpeg(std::uint16_t w, std::uint16_t h) {
  std::string b = "\xFF\xD8";
  b += "\xFF\xE0";
  b += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);  // APP0, length 16
  b += std::string("\xFF\xC0\x00\x11\x08", 5);
  b += static_cast<char>(h >> 8);
  b += static_cast<char>(h & 0xFF);
  b += static_cast<char>(w >> 8);
  b += static_cast<char>(w & 0xFF);
  b += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  return b;
}

TEST(PptxImageSize, HeadersAndFallbacks) {
  // 24 bytes is one short of what the PNG check accepts, though both dimensions are present. The
  // JPEG cut to 26 bytes ends inside its height, so the loop stops at offset 20. The segment
  // length 0xFFFF moves the position far past the end. All three keep 16 x 9, whereas a zero
  // dimension is replaced by 1 and its partner kept.
  struct Case {
    std::string name;
    std::string bytes;
    PixelSize want;
  } cases[] = {
      {"png", png_header(1000, 640), {1000, 640}},
      {"png of 25 bytes", png_header(3, 4, 25), {3, 4}},
      {"png of 24 bytes", png_header(3, 4, 24), {16, 9}},
      {"jpeg after APP0", jpeg(800, 600), {800, 600}},
      {"jpeg of width 0", jpeg(0, 600), {1, 600}},
      {"png of height 0", png_header(5, 0), {5, 1}},
      {"jpeg without frame", std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00", 14), {16, 9}},
      {"jpeg cut inside the frame", jpeg(800, 600).substr(0, 26), {16, 9}},
      {"jpeg whose segment points past the end", std::string("\xFF\xD8\xFF\xE0\xFF\xFF", 6) + std::string(20, 'x'),
       {16, 9}},
      {"gif", "GIF89a" + std::string(40, '\0'), {16, 9}},
      {"empty", "", {16, 9}},
  };
  for (const auto& c : cases) EXPECT_EQ(image_size(c.bytes), c.want) << c.name;
}

}  // namespace
}  // namespace halvane::office::pptx
