// Hostile and oversized office files: each ends with its text and a note on
// the bound it met, never a crash, a hang or memory without limit.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "testing/temp_dir.hpp"
#include "tools/office/docx.hpp"
#include "tools/office/read.hpp"
#include "tools/office/zip.hpp"
#include "util/error.hpp"

namespace halvane::office::read {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Takes a vector, not a map, so entries are added in the order given; the entry cap tests depend
// on that.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& parts) {
  ZipWriter z;
  for (const auto& [name, body] : parts) z.add(name, body);
  return z.finish();
}

// Folds a failure into the returned string, so one comparison covers both outcomes. The -1 makes
// extract_text open the file by its path.
std::string text_or_error(const fs::path& p, const Limits& limits = {}) {
  try {
    return extract_text(p, -1, limits);
  } catch (const std::exception& e) {
    return "error: " + error_text(e);
  }
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The smallest chain of parts that leads to a sheet: the workbook names sheet "S" by rId1, the
// relationships map that to sheet1.xml, and cells with t="s" index into the shared strings.
// `sheet_body` is the rows alone.
std::string workbook(std::string_view sheet_body, std::string_view shared = "") {
  return zip_of({{"xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"},
                 {"xl/_rels/workbook.xml.rels",
                  R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
                 {"xl/sharedStrings.xml", "<sst>" + std::string(shared) + "</sst>"},
                 {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + std::string(sheet_body) + "</sheetData></worksheet>"}});
}

// One table named "T" whose rows are `table_body`. The namespace URIs are mere placeholders, so
// what these tests expect rests on the element and attribute names.
std::string ods(std::string_view table_body) {
  return zip_of({{"content.xml", R"(<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x">)"
                                 R"(<office:body><office:spreadsheet><table:table table:name="T">)" +
                                     std::string(table_body) +
                                     "</table:table></office:spreadsheet></office:body></office:document-content>"}});
}

// The bounds are max_rows and max_cols: XFD is 24 × 676 + 6 × 26 + 4 = 16384.
const std::string outside_note = "(cells past row 1048576 or column XFD were left out)";

TEST(OfficeReadBounds, EntryNamesLongerThanAnyBufferReadWhole) {
  TempDir dir;
  // 16 characters before the digits, 1080 digits and 4 after them make 1100.
  const std::string long_name = "ppt/slides/slide" + std::string(1080, '7') + ".xml";
  ASSERT_EQ(long_name.size(), 1100u);
  auto p = dir.write("long.pptx", zip_of({{long_name, "<p:sld/>"},
                                           {"ppt/slides/slide2.xml",
                                            R"(<p:sld xmlns:p="p" xmlns:a="a"><a:p><a:t>two</a:t></a:p></p:sld>)"}}));
  Package package(p.string(), Limits{});
  EXPECT_EQ(package.names(), (std::vector<std::string>{long_name, "ppt/slides/slide2.xml"}));
  // The lookup is by exact name, so this fails if the index kept a shortened one.
  EXPECT_EQ(package.part(long_name), "<p:sld/>");
  // The long name's number does not read, so only slide 2 is a slide.
  EXPECT_EQ(extract_text(p), "--- Slide 2 ---\ntwo");
}

TEST(OfficeReadBounds, PackagesPastTheEntryCapAreReadUpToIt) {
  TempDir dir;
  // Every slide misses its notes relationship part: found by walking the
  // directory, 20 001 entries took minutes.
  std::vector<std::pair<std::string, std::string>> parts;
  // Counted from 1, so a slide's number is also its place in the archive, and slide 20001 is the
  // first entry past the default cap of 20000.
  for (int i = 1; i <= 20001; ++i)
    parts.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml", "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><a:p><a:t>s</a:t></a:p></p:sld>");
  auto p = dir.write("many.pptx", zip_of(parts));
  std::string text = extract_text(p);
  EXPECT_NE(text.find("--- Slide 20000 ---\ns\n\n(only the first 20000 entries of this package were looked at)"),
            std::string::npos)
      << text.substr(text.size() - 200);
  EXPECT_EQ(text.find("Slide 20001"), std::string::npos);

  // The document is the third entry, so it is never indexed. The message has to say that the
  // search was limited, not that the part is absent from the file.
  Limits two;
  two.entries = 2;
  auto late = dir.write("late.docx", zip_of({{"a.xml", "<a/>"}, {"b.xml", "<b/>"}, {"word/document.xml", "<w:document/>"}}));
  EXPECT_EQ(text_or_error(late, two), "error: no word/document.xml among the first 2 entries of this file");
}

// A position past the limits drops that cell alone: C3 survives beside B1048577, and row 2 after
// row 1e30. A row without a usable number follows the one before it, so the row after 1048576
// falls outside, while "-5" and "0" become rows 1 and 2.
TEST(OfficeReadBounds, CellsOutsideTheSheetAreLeftOut) {
  TempDir dir;
  struct Case {
    // `want` is what follows the sheet's name in the heading. The size there is the furthest used
    // row and column, so C3 alone gives 3 × 3.
    std::string name, sheet, want;
  } cases[] = {
      {"row 1e30", R"(<row r="1e30"><c><v>1</v></c></row>)", "(0 rows \xC3\x97 0 columns) ===\n\n\n" + outside_note},
      {"row 1e30 then a numbered row", R"(<row r="1e30"><c><v>1</v></c></row><row r="2"><c><v>2</v></c></row>)",
       "(2 rows \xC3\x97 1 columns) ===\nA2: 2\n\n" + outside_note},
      {"rows after the last one", R"(<row r="1048576"><c><v>5</v></c></row><row><c><v>6</v></c></row>)",
       "(1048576 rows \xC3\x97 1 columns) ===\nA1048576: 5\n\n" + outside_note},
      {"a reference past the last row", R"(<row><c r="B1048577"><v>1</v></c><c r="C3"><v>3</v></c></row>)",
       "(3 rows \xC3\x97 3 columns) ===\nC3: 3\n\n" + outside_note},
      {"row -5 and 0 are not numbers", R"(<row r="-5"><c><v>1</v></c></row><row r="0"><c><v>2</v></c></row>)",
       "(2 rows \xC3\x97 1 columns) ===\nA1: 1\nA2: 2"},
  };
  for (const Case& c : cases) {
    auto p = dir.write("s.xlsx", workbook(c.sheet));
    EXPECT_EQ(text_or_error(p), "=== Sheet \"S\" " + c.want) << c.name;
  }
}

TEST(OfficeReadBounds, RepeatedOdsCellsStopAtTheBudget) {
  TempDir dir;
  Limits few;
  // Small enough that the budget, not the sheet's edge, ends the repeats.
  few.cells = 1000;
  // 1e7 by 1e7 copies of one cell: 1e14 iterations before.
  auto p = dir.write("r.ods", ods(R"(<table:table-row table:number-rows-repeated="9999999">)"
                                  R"(<table:table-cell table:number-columns-repeated="9999999" office:value-type="float" office:value="1"/>)"
                                  "</table:table-row>"));
  std::string text = text_or_error(p, few);
  // The 1000 cells allowed run down column A, hence 1000 rows and 1 column. rfind with position 0
  // tests for a prefix.
  EXPECT_EQ(text.rfind("=== Sheet \"T\" (1000 rows \xC3\x97 1 columns) ===\nA1: 1\nA2: 1\n", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("\n\n" + outside_note + "\n(only the first 1000 cells were read)"), std::string::npos)
      << text.substr(text.size() - 300);

  // Past the last row by repeats that add up beyond 32 bits.
  auto far = dir.write("far.ods", ods(repeated(R"(<table:table-row table:number-rows-repeated="9999999"/>)", 500) +
                                      R"(<table:table-row><table:table-cell office:value-type="float" office:value="2"/></table:table-row>)"));
  // The empty rows add up to 500 × 9999999 = 4999999500, more than a 32-bit row number can hold
  // (4294967295). The one cell after them is dropped, which leaves a sheet without any size.
  EXPECT_EQ(text_or_error(far), "=== Sheet \"T\" (0 rows \xC3\x97 0 columns) ===\n\n\n" + outside_note);
}

// Small files that named or repeated one large text built gigabytes.
TEST(OfficeReadBounds, TextIsBoundedWhateverTheCellsRepeat) {
  TempDir dir;
  const Limits limits;
  // 1000 cells naming this string would come to about 3.9 GiB; at most four copies fit into the 16
  // MiB allowed.
  const std::string big(4u << 20, 'S');
  const std::string note = "(only the first 16 MiB of text were read)";
  struct Case {
    std::string name;
    fs::path file;
  } cases[] = {
      {"1000 cells naming one 4 MiB shared string",
       dir.write("shared.xlsx", workbook("<row>" + repeated(R"(<c t="s"><v>0</v></c>)", 1000) + "</row>",
                                         "<si><t>" + big + "</t></si>"))},
      {"an 8 MiB cell in a row repeated 1000 times",
       dir.write("rows.ods", ods(R"(<table:table-row table:number-rows-repeated="1000"><table:table-cell><text:p>)" + big +
                                 big + "</text:p></table:table-cell></table:table-row>"))},
      {"200 000 runs of 1000 spaces",
       dir.write("spaces.ods", ods("<table:table-row><table:table-cell><text:p>" +
                                   repeated(R"(<text:s text:c="1000"/>)", 200000) +
                                   "</text:p></table:table-cell></table:table-row>"))},
  };
  for (const Case& c : cases) {
    std::string text = text_or_error(c.file, limits);
    // The 4096 spare bytes leave room for what isn't cell text, such as the heading and the notes.
    EXPECT_LE(text.size(), limits.text_bytes + 4096) << c.name;
    // The note must be the very end: extract_text trims the line break that follows it.
    EXPECT_TRUE(text.ends_with(note)) << c.name << ": " << text.substr(0, 200);
  }
}

// A document our own writer made reads back, however large its body: the
// body is parsed as it unpacks, so the entry cap bounds memory only.
TEST(OfficeReadBounds, WordBodiesAreStreamed) {
  TempDir dir;
  std::string markdown, want;
  for (int i = 0; i < 3000; ++i) {
    std::string line = "Paragraph " + std::to_string(i) + " of a long report.";
    markdown += line + "\n\n";
    // Paragraphs are expected back with one blank line between them and none after the last.
    want += (want.empty() ? "" : "\n\n") + line;
  }
  fs::path ours = dir / "long.docx";
  docx::build({{"markdown", markdown}}, ours);
  Limits small;
  // The paragraphs' text alone is 94890 bytes, well over these 65536, before any markup is
  // counted.
  small.entry_bytes = 64u << 10;
  // Shows first that the cap really bites on this body; without that, the full text below would
  // prove nothing about streaming.
  ASSERT_EQ(Package(ours.string(), small).part("word/document.xml"), std::nullopt) << "the body should pass the cap";
  EXPECT_EQ(text_or_error(ours, small), want);

  Limits short_text;
  // Below 1 MiB the note gives plain bytes, so it reads "1000 bytes".
  short_text.text_bytes = 1000;
  std::string cut = text_or_error(ours, short_text);
  // Compares 900 bytes rather than 1000, leaving the exact place of the cut open.
  EXPECT_EQ(cut.rfind(want.substr(0, 900), 0), 0u) << cut.substr(0, 200);
  EXPECT_TRUE(cut.ends_with("\n\n(only the first 1000 bytes of text were read)")) << cut;
  // 1000 bytes of text, a blank line and the 45 characters of the note make 1047.
  EXPECT_LE(cut.size(), 1100u);

  // A body that fails its checksum is refused as before, now once read.
  const std::string body = R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>x</w:t></w:r></w:p></w:body></w:document>)";
  const std::string packed = deflate(body);
  ZipWriter z;
  // Flipping one bit of the checksum leaves data that unpacks in full and to the right length, so
  // the fault shows when the entry is closed. By then the paragraph has been parsed, yet none of
  // it may be returned.
  z.add_raw("word/document.xml", RawEntry{8, crc32(body) ^ 1u, body.size(), packed});
  EXPECT_EQ(text_or_error(dir.write("crc.docx", z.finish())), "error: no word/document.xml in this file");

  // The package's cap still ends a body that unpacks without end.
  std::string bomb = R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>x</w:t></w:r></w:p><!--)" +
                     std::string(3u << 20, '0') + "--></w:body></w:document>";
  Limits one_mib;
  // The comment in the body is 3 MiB, so the cap falls inside it, after the paragraph has been
  // read. The "x" is kept and the cut-off XML must not turn into a parser error.
  one_mib.package_bytes = 1u << 20;
  auto p = dir.write("bomb.docx", zip_of({{"word/document.xml", bomb}}));
  EXPECT_EQ(text_or_error(p, one_mib),
            "x\n\n(word/document.xml was read only in part: the package unpacks to more than 1 MiB)");
}

TEST(OfficeReadBounds, RefusedMainPartsSayWhy) {
  TempDir dir;
  Limits tight;
  // Both main parts are longer than 50 bytes. With no main part there is no text to attach a note
  // to, so the note's wording has to arrive as the error, with the file's path before it.
  tight.entry_bytes = 50;
  auto book = dir.write("wide.xlsx", workbook("<row><c><v>1</v></c></row>"));
  EXPECT_EQ(text_or_error(book, tight),
            "error: opening " + book.string() + ": xl/workbook.xml unpacks to more than 50 bytes and was not read");
  auto table = dir.write("wide.ods", ods("<table:table-row/>"));
  EXPECT_EQ(text_or_error(table, tight),
            "error: opening " + table.string() + ": content.xml unpacks to more than 50 bytes and was not read");
}

// Needs Linux for /proc and the test data from the source tree.
TEST(OfficeReadBounds, XlsIsReadInAHelperProcess) {
  const fs::path data = fs::path(HALVANE_SOURCE_DIR) / "core/tools/office/testdata/xls";
  EXPECT_EQ(text_or_error(data / "small.xls"),
            "=== Sheet \"small\" (3 rows \xC3\x97 2 columns) ===\nA1: name | B1: qty\nA2: Apples | B2: 3\nA3: Pears | B3: 2.5");
  // The library never comes into this process.
  std::ifstream maps("/proc/self/maps");
  // Read after a workbook has been extracted, since before that the library's absence would mean
  // nothing.
  std::string maps_text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_EQ(maps_text.find("libfreexl"), std::string::npos);
  Limits two;
  // Two cells are just the first row, A1 and B1, so the size shrinks to 1 row.
  two.cells = 2;
  EXPECT_EQ(text_or_error(data / "small.xls", two),
            "=== Sheet \"small\" (1 rows \xC3\x97 2 columns) ===\nA1: name | B1: qty\n\n(only the first 2 cells were read)");
  // FreeXL over-reads a stack buffer opening this one; the helper fails,
  // we do not.
  const fs::path bad = data / "iconv-overread.xls";
  // Checks the prefix alone, leaving the reason after the path open. The streamed call reads the
  // file a second time, but just when the check fails.
  EXPECT_EQ(text_or_error(bad).rfind("error: opening " + bad.string() + ": ", 0), 0u) << text_or_error(bad);
  TempDir dir;
  auto junk = dir.write("junk.xls", "not a workbook");
  // Here the reason is checked too: what the helper reports has to reach the caller behind the
  // path.
  EXPECT_EQ(text_or_error(junk), "error: opening " + junk.string() + ": Cannot detect file format");
}

}  // namespace
}  // namespace halvane::office::read
