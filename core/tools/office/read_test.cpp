/*
 * Checks how extract_text turns Word, slide and sheet packages into plain text, and what it
 * reports when a file cannot be read. The helpers build small XML parts as strings, package() zips
 * them in memory, TempDir puts the bytes on disk, and the reader then opens that path as it would
 * a user's file. Most tests compare the whole output, so spacing, blank lines and notes in it are
 * part of the contract. The last test goes through the read_file tool instead, to cover the choice
 * between the office reader and the plain line reader.
 */
#include "tools/office/read.hpp"

#include <gtest/gtest.h>

#include "testing/error_of.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tools/test_workspace.hpp"
#include "tools/office/office_reader.hpp"
#include "tools/office/zip.hpp"
#include "util/error.hpp"

namespace halvane::office::read {
namespace {

using testing::TempDir;

// A vector rather than a map keeps entries in the order given, which lets a test store slide 10
// ahead of slide 1. Names go to the writer unaltered, even ones such as "../halvane-escape-check".
std::string package(const std::vector<std::pair<std::string, std::string>>& parts) {
  ZipWriter z;
  for (const auto& [name, body] : parts) z.add(name, body);
  return z.finish();
}

std::string error_of(const std::filesystem::path& p, const Limits& limits = {}) {
  return halvane::testing::error_of([&] { extract_text(p, -1, limits); });
}

constexpr std::string_view w_ns = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

// The XML declaration at the front is exactly 21 characters long. HostileFiles cuts it off with
// substr(21) to put a DOCTYPE ahead of the root element, so a change to it here must be matched
// there.
std::string docx_body(std::string_view body) {
  return "<?xml version=\"1.0\"?><w:document " + std::string(w_ns) + "><w:body>" + std::string(body) +
         "</w:body></w:document>";
}

// The text goes into the XML unescaped, so callers write their own markup: "fish &amp; chips" must
// arrive as an entity, and "&k;ok" relies on being expanded by the parser.
std::string para(std::string_view text, std::string_view ppr = "") {
  return "<w:p><w:pPr>" + std::string(ppr) + "</w:pPr><w:r><w:t xml:space=\"preserve\">" + std::string(text) +
         "</w:t></w:r></w:p>";
}

std::string styled(std::string_view style, std::string_view text) {
  return para(text, "<w:pStyle w:val=\"" + std::string(style) + "\"/>");
}

// Levels count from zero, and the expected text indents by two spaces a level: level 2 gives four
// spaces before the dash. The packages built here hold no numbering part, so the bullet has to
// come from the paragraph properties alone.
std::string listed(unsigned level, std::string_view text) {
  return para(text, "<w:numPr><w:ilvl w:val=\"" + std::to_string(level) + "\"/><w:numId w:val=\"1\"/></w:numPr>");
}

TEST(OfficeRead, ExtensionsPickTheKind) {
  for (const char* yes : {"REPORT.DOCX", "Deck.PpTx", "notes.xls", "sheet.ODS", "a.xlsm", "b.xlsx"})
    EXPECT_TRUE(is_office_file(yes)) << yes;
  // A leading dot with nothing before it makes a hidden file's name, not an extension, so ".docx"
  // is refused just like a bare "docx".
  for (const char* no : {"archive.zip", ".docx", "docx", "a.doc"}) EXPECT_FALSE(is_office_file(no)) << no;
}

TEST(OfficeRead, WordLayout) {
  // Heading levels are held between 1 and 6: "Heading12" gives six hashes, while "Heading0" and
  // names without a number give one. List items, and the paragraph right after them, are parted by
  // a single newline; other blocks get a blank line. In a table cell a pipe is escaped and two
  // paragraphs join with a space.
  struct Case {
    std::string body, want;
  } cases[] = {
      {styled("Heading3", "Three"), "### Three"},
      {styled("Heading", "a") + styled("HeadingX", "b") + styled("Heading12", "c") + styled("Heading0", "d"),
       "# a\n\n# b\n\n###### c\n\n# d"},
      {styled("Title", "T") + styled("Subtitle", "S") + styled("Quote", "Q") + styled("Odd", "plain"),
       "# T\n\n_S_\n\n> Q\n\nplain"},
      {listed(0, "one") + listed(2, "deep") + para("after") + para("end"), "- one\n    - deep\nafter\n\nend"},
      {"<w:p><w:r><w:t> </w:t><w:tab/><w:br/></w:r></w:p>" + para("x"), "x"},
      {"<w:tbl><w:tr><w:tc>" + para("a|b") + "</w:tc><w:tc>" + para("c") + para("d") + "</w:tc></w:tr></w:tbl>" +
           para("next"),
       "| a\\|b | c d |\n\nnext"},
      {para("fish &amp; chips"), "fish & chips"},
      {"<w:p><w:r><w:t>kept</w:t><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText></w:r></w:p>", "kept"},
      {"", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto p = dir.write("d.docx", package({{"word/document.xml", docx_body(c.body)}}));
    EXPECT_EQ(extract_text(p), c.want) << c.body;
  }
}

// Slide 10 is stored first and must come out last, and sorting the names as text would put it
// before slide 2. A notes paragraph that is just a number is dropped: slide 1 loses its "1", and
// slide 2, whose notes hold nothing but "3", gets no Notes line at all. That "3" also shows that
// the number need not match the slide's own.
TEST(OfficeRead, SlidesInPartNumberOrderWithNotes) {
  auto slide = [](std::string_view text) {
    return R"(<p:sld xmlns:p="p" xmlns:a="a"><p:txBody><a:p><a:r><a:t>)" + std::string(text) +
           "</a:t></a:r></a:p></p:txBody></p:sld>";
  };
  auto notes = [](std::vector<std::string> lines) {
    std::string s = R"(<p:notes xmlns:p="p" xmlns:a="a">)";
    for (auto& l : lines) s += "<a:p><a:r><a:t>" + l + "</a:t></a:r></a:p>";
    return s + "</p:notes>";
  };
  // The target is relative to the folder of the slide, so "../notesSlides/notesSlide1.xml" seen
  // from ppt/slides means ppt/notesSlides/notesSlide1.xml.
  auto rels = [](std::string_view target) {
    return R"(<Relationships><Relationship Id="rId2" Target="../notesSlides/)" + std::string(target) + R"("/></Relationships>)";
  };
  TempDir dir;
  auto p = dir.write("Deck.PpTx", package({{"ppt/slides/slide10.xml", slide("ten")},
                                          {"ppt/slides/slide2.xml", slide("two")},
                                          {"ppt/slides/slide1.xml", slide("one")},
                                          {"ppt/slides/slideX.xml", slide("never")},
                                          {"ppt/slides/_rels/slide1.xml.rels", rels("notesSlide1.xml")},
                                          {"ppt/notesSlides/notesSlide1.xml", notes({"First", "Second", "1"})},
                                          {"ppt/slides/_rels/slide2.xml.rels", rels("notesSlide2.xml")},
                                          {"ppt/notesSlides/notesSlide2.xml", notes({"3"})}}));
  EXPECT_EQ(extract_text(p),
            "--- Slide 1 ---\none\nNotes: First Second\n\n--- Slide 2 ---\ntwo\n\n--- Slide 10 ---\nten");
}

std::string sheet_xml(std::string_view cells) {
  return R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
         std::string(cells) + "</sheetData></worksheet>";
}

// The reader reaches the cells through a chain that must stay consistent: the sheet's r:id "rId1"
// names a relationship, whose target is resolved against xl/. Cells with t="s" hold a zero-based
// index into the `shared` items.
std::string xlsx(std::string_view cells, std::string_view shared = "") {
  return package({{"xl/workbook.xml",
                   R"(<workbook xmlns:r="r"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
                  {"xl/_rels/workbook.xml.rels",
                   R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
                  {"xl/sharedStrings.xml", "<sst>" + std::string(shared) + "</sst>"},
                  {"xl/worksheets/sheet1.xml", sheet_xml(cells)}});
}

TEST(OfficeRead, SheetLayout) {
  TempDir dir;
  // The size in the heading runs from A1 to the last used cell, so a lone value in C5 counts as 5
  // rows by 3 columns.
  auto one = dir.write("one.xlsx", xlsx(R"(<row r="5"><c r="C5"><v>7</v></c></row>)"));
  EXPECT_EQ(extract_text(one), "=== Sheet \"Data\" (5 rows \xC3\x97 3 columns) ===\nC5: 7");
  // Covers how each cell type is shown: 2.0 loses its fraction, 1E-7 is written out in full, a
  // boolean 1 becomes TRUE, and a formula wins over its stored result, so 4.5 does not appear.
  auto mixed = dir.write(
      "mixed.xlsx",
      xlsx(R"(<row r="1"><c r="A1"><v>2.0</v></c><c r="B1"><v>2.5</v></c><c r="C1" t="s"><v>0</v></c></row>)"
           R"(<row r="2"><c r="A2"><f>SUM(A1:B1)</f><v>4.5</v></c><c r="B2" t="b"><v>1</v></c><c r="C2" t="e"><v>#N/A</v></c></row>)"
           R"(<row r="3"><c r="A3"><v>0.1</v></c><c r="B3"><v>1E-7</v></c></row>)",
           "<si><t>hello</t></si>"));
  EXPECT_EQ(extract_text(mixed),
            "=== Sheet \"Data\" (3 rows \xC3\x97 3 columns) ===\nA1: 2 | B1: 2.5 | C1: hello\n"
            "A2: =SUM(A1:B1) | B2: TRUE | C2: #N/A\nA3: 0.1 | B3: 0.0000001");
  std::string many;
  // These cells carry no reference of their own; the reader has to work out column A from their
  // position. With one cell a row, 4005 rows leave 5 cells past the 4000 that are shown.
  for (int r = 1; r <= 4005; ++r) many += "<row r=\"" + std::to_string(r) + "\"><c><v>1</v></c></row>";
  std::string text = extract_text(dir.write("many.xlsx", xlsx(many)));
  EXPECT_NE(text.find("\nA4000: 1\n\xE2\x80\xA6 5 more cells not shown"), std::string::npos);
  EXPECT_EQ(text.find("A4001"), std::string::npos);
}

TEST(OfficeRead, Failures) {
  TempDir dir;
  EXPECT_EQ(error_of(dir / "missing.docx"), "opening " + (dir / "missing.docx").string() + ": No such file or directory");
  auto junk = dir.write("junk.docx", "not a zip at all");
  // rfind with position 0 tests for a prefix; the detail after the colon is left open.
  EXPECT_EQ(error_of(junk).rfind("not a valid Office file (it isn't a zip package): ", 0), 0u);
  auto empty = dir.write("empty.docx", package({{"other.xml", "<a/>"}}));
  EXPECT_EQ(error_of(empty), "no word/document.xml in this file");
  // The paragraph is closed by the document's end tag, which makes the XML ill-formed.
  auto bad = dir.write("bad.docx", package({{"word/document.xml", "<w:document " + std::string(w_ns) + "><w:p></w:document>"}}));
  EXPECT_NE(error_of(bad).find("mismatch"), std::string::npos) << error_of(bad);
  auto junk_sheet = dir.write("junk.xlsx", "not a workbook");
  EXPECT_EQ(error_of(junk_sheet), "opening " + junk_sheet.string() + ": Cannot detect file format");
  // A deck without slides is an empty text, not an error, unlike a Word package without its
  // document part.
  EXPECT_EQ(extract_text(dir.write("noslides.pptx", package({{"ppt/presentation.xml", "<p/>"}}))), "");
}

// Hostile files end with a clear text, and nothing grows past its cap.
TEST(OfficeRead, HostileFiles) {
  TempDir dir;
  // 70 MiB of empty paragraphs deflates to about 70 KiB.
  std::string filler;
  filler.reserve(70u << 20);
  while (filler.size() < (70u << 20)) filler += "<w:p/>";
  std::string bomb_doc = docx_body(para("x") + filler);
  // Clearing alone would keep the capacity, so shrink_to_fit asks for the 70 MiB back before
  // further large copies are made.
  filler.clear();
  filler.shrink_to_fit();
  auto bomb = dir.write("bomb.docx", package({{"word/document.xml", bomb_doc}}));
  bomb_doc.clear();
  bomb_doc.shrink_to_fit();
  // The body is parsed as it unpacks; the package's cap ends it.
  Limits bounded;
  // Set well below the 70 MiB the part unpacks to, so the cap is reached midway. The "x" paragraph
  // stands first and must survive, followed by the note.
  bounded.package_bytes = 32u << 20;
  EXPECT_EQ(extract_text(bomb, -1, bounded),
            "x\n\n(word/document.xml was read only in part: the package unpacks to more than 32 MiB)");

  std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY a "lol">)";
  std::string prev = "a";
  // Each entity from b to k repeats the one before it ten times, so &k; stands for 10^10 copies of
  // "lol", about 30 GB if fully expanded.
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string n(1, c);
    laughs += "<!ENTITY " + n + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&" + prev + ";";
    laughs += "\">";
    prev = n;
  }
  laughs += "]>" + docx_body(para("&k;ok")).substr(21);
  auto lol = dir.write("lol.docx", package({{"word/document.xml", laughs}}));
  std::string got;
  // Either outcome passes, a short text or an error; what matters is that the result stays under
  // 1000 bytes.
  try {
    got = extract_text(lol);
  } catch (const std::exception& e) {
    got = error_text(e);
  }
  EXPECT_LT(got.size(), 1000u) << got.substr(0, 200);

  auto ext = dir.write("ext.docx",
                       package({{"word/document.xml",
                                 "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
                                     docx_body(para("&x;seen")).substr(21)}}));
  // The reader may drop the external entity or refuse the document, but an error must not quote
  // the contents of the named file.
  try {
    EXPECT_EQ(extract_text(ext), "seen");
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(error_text(e)).find("root:"), std::string::npos);
  }

  // None of these tags is closed, yet the error must be about depth: the nesting limit has to stop
  // the parser before it reaches the missing end tags.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<w:p>";
  auto nest = dir.write("deep.docx", package({{"word/document.xml", docx_body(deep)}}));
  EXPECT_NE(error_of(nest).find("depth"), std::string::npos) << error_of(nest);

  // A zip keeps its central directory at the end, so the first half of the file has lost it.
  std::string whole = package({{"word/document.xml", docx_body(para("cut"))}});
  auto cut = dir.write("cut.docx", whole.substr(0, whole.size() / 2));
  EXPECT_EQ(error_of(cut).rfind("not a valid Office file (it isn't a zip package)", 0), 0u);

  // Unpacking the first entry into the temporary directory would create a file beside it, which is
  // where the check below looks.
  auto escaping = dir.write("esc.pptx", package({{"../halvane-escape-check", "boom"},
                                                 {"/etc/y", "boom"},
                                                 {"ppt/slides/slide1.xml", "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><a:p><a:t>safe</a:t></a:p></p:sld>"}}));
  EXPECT_EQ(extract_text(escaping), "--- Slide 1 ---\nsafe");
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "halvane-escape-check"));

  Limits few;
  // Five cells against a cap of three: A1 to A3 are kept and the note follows after a blank line.
  few.cells = 3;
  std::string cells;
  for (int r = 1; r <= 5; ++r) cells += "<row r=\"" + std::to_string(r) + "\"><c><v>1</v></c></row>";
  std::string capped = extract_text(dir.write("cap.xlsx", xlsx(cells)), -1, few);
  EXPECT_NE(capped.find("A3: 1\n\n(only the first 3 cells were read)"), std::string::npos) << capped;
}

}  // namespace
}  // namespace halvane::office::read

namespace halvane::tools {
namespace {

class ReadFileOffice : public WorkspaceTest {};

TEST_F(ReadFileOffice, ReadsOfficeFilesAsTextAndOthersAsLines) {
  auto with = LocalTools::create(ws, true, false, LocalExtras{.office = std::make_shared<office::TextReader>()});
  office::ZipWriter z;
  z.add("word/document.xml",
        R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>Hello</w:t></w:r></w:p></w:body></w:document>)");
  put("docs/Report.DOCX", z.finish());
  put("plain.txt", "line one\n");
  // The single line "Hello" comes back in spite of offset 5, so the offset does not skip lines of
  // an office file.
  EXPECT_EQ(call("read_file", {{"path", "docs/Report.DOCX"}, {"offset", 5}}, with), ToolResult::ok("Hello"));
  // The second call uses the fixture's default tools, which shows that adding an office reader
  // leaves plain files unchanged.
  EXPECT_EQ(call("read_file", {{"path", "plain.txt"}}, with), call("read_file", {{"path", "plain.txt"}}));
  put("broken.docx", "nope");
  ToolResult bad = call("read_file", {{"path", "broken.docx"}}, with);
  EXPECT_TRUE(bad.is_error);
  // The message names the path as the caller gave it, relative to the workspace.
  EXPECT_EQ(bad.text.rfind("reading broken.docx: not a valid Office file (it isn't a zip package)", 0), 0u) << bad.text;
}

}  // namespace
}  // namespace halvane::tools
