// Word documents opened by real readers: LibreOffice (text and PDF export),
// python-docx, and a strict XML parser over every part. A machine without
// LibreOffice fails these tests rather than skipping them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <map>
#include <random>
#include <sstream>

#include "testing/temp_dir.hpp"
#include "testing/tools/office/consumer_support.hpp"
#include "tools/office/docx.hpp"
#include "tools/office/docx_cases.hpp"

namespace halvane::office::docx {
namespace {

namespace fs = std::filesystem;
using halvane::testing::TempDir;
using nlohmann::json;

using consumers::convert;
using consumers::find_program;
using consumers::python3;
using consumers::quote;
using consumers::read;
using consumers::run;
using consumers::testdata;

// Text with its byte-order mark dropped and every run of white space made one space.
std::string collapse(std::string_view text) {
  // substr stops at the end of the text, so input shorter than three bytes is fine.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string out;
  for (char c : text) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    if (space) {
      // Nothing is added while out is empty, which drops leading space; a trailing one is removed
      // after the loop. " a \n b " gives "a b".
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Splits at white space and leaves out the three bullet marks, which the text export sets as words
// of their own.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::stringstream s{std::string(collapse(text))};
  for (std::string w; s >> w;)
    if (w != "\u2022" && w != "\u25e6" && w != "\u25aa") out.push_back(w);
  return out;
}

// Every part of every document parses as XML 1.0, in the fixed part order.
void expect_well_formed(const std::vector<fs::path>& docs) {
  // One run of the script covers all documents and prints a JSON object keyed by path.
  std::string cmd = python3() + " " + quote(testdata + "check_package.py");
  for (const auto& d : docs) cmd += " " + quote(d.string());
  json result = json::parse(run(cmd));
  for (const auto& d : docs) {
    // A path absent from the output reads as null here, so it fails the array check with its name
    // instead of passing unnoticed.
    const json& r = result[d.string()];
    ASSERT_TRUE(r.is_array()) << d << ": " << r.dump();
    EXPECT_EQ(r.front(), "[Content_Types].xml");
    EXPECT_TRUE(r.size() == 9 || r.size() == 10) << r.dump();
  }
}

// The two vectors run in parallel: shown[i] is the text expected of paths[i]. Whoever adds a
// document must push to both.
struct Written {
  std::vector<fs::path> paths;
  std::vector<std::string> shown;
};

Written write_cases(const TempDir& dir) {
  Written w;
  int n = 0;
  for (const cases::Case& c : cases::all()) {
    // Numbered names stay distinct, so the exports, which keep the stem and share one directory,
    // do not overwrite each other.
    fs::path p = dir / ("case" + std::to_string(n++) + ".docx");
    build({{"markdown", c.markdown}}, p);
    w.paths.push_back(p);
    w.shown.push_back(c.shown);
  }
  return w;
}

TEST(LibreOffice, ShowsTheTextOfEveryConstruct) {
  TempDir dir("office-lo-txt");
  Written w = write_cases(dir);
  fs::path titled = dir / "titled.docx";
  // Covers what the cases leave out: title, subtitle and a document without page numbers. The
  // blanks around the title vanish in collapse, so the expected text has none.
  build({{"markdown", "Body *text*."}, {"title", "  Q3 plan  "}, {"subtitle", "Draft"}, {"page_numbers", false}},
        titled);
  w.paths.push_back(titled);
  w.shown.push_back("Q3 plan Draft Body text.");
  expect_well_formed(w.paths);

  fs::path out = convert(dir, "txt:Text", w.paths);
  for (std::size_t i = 0; i < w.paths.size(); ++i) {
    fs::path txt = out / w.paths[i].filename().replace_extension(".txt");
    EXPECT_EQ(collapse(read(txt)), w.shown[i]) << w.paths[i].filename();
  }
}

TEST(LibreOffice, RendersEveryConstructToPdf) {
  TempDir dir("office-lo-pdf");
  Written w = write_cases(dir);
  fs::path out = convert(dir, "pdf", w.paths);
  std::string pdftotext = find_program({"pdftotext"});
  ASSERT_FALSE(pdftotext.empty()) << "pdftotext not found: scripts/setup installs poppler-utils";
  for (std::size_t i = 0; i < w.paths.size(); ++i) {
    fs::path pdf = out / w.paths[i].filename().replace_extension(".pdf");
    std::string got = collapse(run(quote(pdftotext) + " " + quote(pdf.string()) + " -"));
    // PDF text loses spaces and interleaves table columns, so compare the
    // characters shown, as counts; beyond them only the footer's page
    // numbers may appear.
    std::map<char, int> extra;
    // Counts are per byte, so a bullet adds three entries. For "a b 1" against an expected "a b",
    // a and b end at 0 and "1" at 1.
    for (char c : got)
      if (c != ' ') ++extra[c];
    for (char c : w.shown[i])
      if (c != ' ') --extra[c];
    for (auto [c, n] : extra) {
      // Below zero means the PDF shows a character less often than the case expects.
      EXPECT_GE(n, 0) << w.paths[i].filename() << " lacks " << c;
      if (n > 0) {
        // "0" is not allowed, so a case has to stay under ten pages.
        EXPECT_TRUE(c >= '1' && c <= '9') << w.paths[i].filename() << " adds " << c;
      }
    }
    // Digits of the case's own text are already subtracted, so a "1" left over comes from the
    // footer. A missing key reads as 0 and fails.
    EXPECT_GE(extra['1'], 1) << w.paths[i].filename() << " shows no page number";
  }
}

TEST(PythonDocx, ReadsStylesRunsAndTables) {
  TempDir dir("office-docx");
  fs::path p = dir / "read.docx";
  build({{"title", "Plan <A>"},
         {"markdown",
          "# One\n\nPlain **bold** *it* ~~gone~~ `code`\n\n- item\n\n1. first\n\n> quoted\n\n```\nx = 1\n```\n\n"
          "| H | I |\n|---|---|\n| a | b |\n\n#### Four\n"}},
        p);
  json got = json::parse(run(python3() + " " + quote(testdata + "read_docx.py") + " " + quote(p.string())));
  std::vector<std::pair<std::string, std::string>> paragraphs;
  for (const json& para : got["paragraphs"]) paragraphs.emplace_back(para["style"], para["text"]);
  // List items come without their marks, since Word generates those from the numbering. The empty
  // Normal entry is the paragraph that follows the table, whose cells are not listed here.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Title", "Plan <A>"}, {"Heading 1", "One"},      {"Normal", "Plain bold it gone code"},
      {"List Paragraph", "item"}, {"List Paragraph", "first"}, {"Quote", "quoted"},
      {"Code", "x = 1"},     {"Normal", ""},           {"Heading 4", "Four"},
  };
  EXPECT_EQ(paragraphs, want);
  const json& runs = got["paragraphs"][2]["runs"];
  // Plain text and formatted text alternate: "Plain ", bold, " ", it, " ", gone, " ", code. The
  // formatted runs therefore have odd indexes, and the size must hold before they are read.
  ASSERT_EQ(runs.size(), 8u);
  EXPECT_TRUE(runs[1]["bold"]);
  EXPECT_TRUE(runs[3]["italic"]);
  EXPECT_TRUE(runs[5]["strike"]);
  EXPECT_EQ(runs[7]["font"], "Consolas");
  EXPECT_EQ(got["tables"], json::parse(R"([[["H","I"],["a","b"]]])"));
  EXPECT_EQ(got["title"], "Plan <A>");
  EXPECT_EQ(got["creator"], "Halvane");
  EXPECT_EQ(got["footer"], json::parse(R"(["1"])"));
}

// Text no XML 1.0 document may carry, mixed into every place text goes.
std::string hostile() {
  // The plain "a" here and "b" at the end show whether text around the bad bytes survives.
  std::string s = "a";
  for (int c = 1; c < 0x20; ++c) s += static_cast<char>(c);
  // NUL is added through a sized string, because a literal would end at it.
  s += std::string(1, '\0') + "\x7f\uFFFE\uFFFF";
  s += "\xed\xa0\x80\xed\xbf\xbf\xc0\xaf\x80\xe2\x82\xf5\xff";  // surrogates, overlong, stray, cut, out of range
  return s + "b";
}

TEST(BadInput, ControlCharactersAndBrokenUtf8StayWellFormed) {
  TempDir dir("office-bad");
  const std::string h = hostile();
  std::vector<fs::path> docs;
  auto add = [&](const char* name, const json& args) {
    docs.push_back(dir / name);
    build(args, docs.back());
  };
  // The hostile text holds a line feed and a carriage return itself, so it also breaks up the
  // heading, list item, link or table row it is placed in.
  add("text.docx", {{"markdown", h + "\n\n# " + h + "\n\n- " + h + "\n\n> " + h}});
  add("title.docx", {{"markdown", "x"}, {"title", h}, {"subtitle", h}});
  add("code.docx", {{"markdown", "```\n" + h + "\n```\n\nand `" + h + "`"}});
  add("links.docx", {{"markdown", "[" + h + "](https://e.example/" + h + ") ![" + h + "](" + h + ".png) <https://e.example/" + h + ">"}});
  add("table.docx", {{"markdown", "| " + h + " |\n|---|\n| " + h + " |\n"}});
  add("html.docx", {{"markdown", "<div>" + h + "</div>\n\ntext <span title=\"" + h + "\">x</span>"}});
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(17);
  std::string noise;
  for (int i = 0; i < 200000; ++i) noise += static_cast<char>(rng() % 256);
  add("noise.docx", {{"markdown", noise}, {"title", noise.substr(0, 300)}});
  expect_well_formed(docs);

  fs::path out = convert(dir, "txt:Text", docs);
  // Tab, line feed and carriage return stay (shown as white space), as does
  // DEL; the other controls, NUL, U+FFFE and U+FFFF go; each broken sequence
  // shows as U+FFFD.
  std::string shown = "a \x7f";
  // Twelve marks: six for the bytes of the two surrogates, two for the overlong pair, one for the
  // stray byte, one for the cut sequence of two bytes, and one each for the last two.
  for (int i = 0; i < 12; ++i) shown += "\uFFFD";
  shown += "b";
  // Only the title document has its text compared, as title and subtitle do not pass through the
  // Markdown parser. For the others it is enough that LibreOffice exported them.
  EXPECT_EQ(collapse(read(out / "title.txt")), shown + " " + shown + " x");
  for (const auto& d : docs) EXPECT_TRUE(fs::exists(out / fs::path(d.filename()).replace_extension(".txt"))) << d;
}

TEST(BadInput, TenThousandDeepNesting) {
  TempDir dir("office-deep");
  // All markers stand on one line: "> " at depth 3 gives "> > > deepest".
  auto nested = [](const std::string& marker, int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += marker;
    return s + "deepest";
  };
  std::vector<fs::path> docs = {dir / "bullets.docx", dir / "quotes.docx", dir / "numbers.docx",
                                dir / "numbers-2000.docx"};
  build({{"markdown", nested("- ", 10000)}}, docs[0]);
  build({{"markdown", nested("> ", 10000)}}, docs[1]);
  build({{"markdown", nested("1. ", 10000)}}, docs[2]);
  build({{"markdown", nested("1. ", 2000)}}, docs[3]);
  expect_well_formed(docs);
  // LibreOffice takes a minute over ten thousand list definitions, so it
  // reads the numbered list at two thousand.
  docs.erase(docs.begin() + 2);
  fs::path out = convert(dir, "txt:Text", docs);
  for (const auto& d : docs) {
    std::vector<std::string> got = words(read(out / fs::path(d.filename()).replace_extension(".txt")));
    ASSERT_FALSE(got.empty()) << d;
    // Only the last word counts, so numbers that the reader puts before it do not matter. Finding
    // it shows that the innermost text was not cut off.
    EXPECT_EQ(got.back(), "deepest") << d;
  }
}

TEST(BadInput, FiveMegabyteParagraph) {
  TempDir dir("office-big");
  std::string big;
  while (big.size() < 5'000'000) big += "word & more ";
  fs::path p = dir / "big.docx";
  // Each repeat is 12 bytes and three words, "&" included. 416667 repeats are the first to reach
  // five million bytes, and three times that is 1250001.
  EXPECT_EQ(build({{"markdown", big}}, p), "about 1250001 words");
  expect_well_formed({p});
  fs::path out = convert(dir, "txt:Text", {p});
  std::string shown = collapse(read(out / "big.txt"));
  EXPECT_EQ(shown.size(), collapse(big).size());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of five megabytes.
  EXPECT_TRUE(shown == collapse(big)) << "the text differs";
}

}  // namespace
}  // namespace halvane::office::docx
