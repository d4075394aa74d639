/*
 * Checks the office tools from outside: what they offer to models, how they answer good and bad
 * calls, and where their files land. The fixture gives each test a workspace in a temporary folder
 * and one runtime over it, and the calls go through the synchronous run(). Several files are read
 * back with the reader, so those checks cover writer and reader together. The last test races the
 * writers against a thread that swaps folders, and looks at the disk only after joining it.
 */
#include "tools/office/office_tools.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "tools/office/read.hpp"

namespace halvane::office {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tools::ToolResult;

// The order of directory_iterator is unspecified, so the names are sorted for comparison with a
// literal list. Subfolders, links and leftover temporary files count as entries too.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class OfficeToolsTest : public ::testing::Test {
 protected:
  // Declaration order matters: ws is built from dir and office from ws. Destruction runs
  // backwards, so the fixture gives up its runtime before dir is destroyed.
  testing::TempDir dir;
  // weakly_canonical accepts a last component that does not exist yet, where canonical would
  // throw. Links in the temporary path are resolved here, leaving only those a test plants itself.
  std::filesystem::path ws = std::filesystem::weakly_canonical(dir / "ws");
  std::shared_ptr<OfficeTools> office = OfficeTools::create(ws);
};

TEST_F(OfficeToolsTest, OffersThreeToolsWithSortedSchemas) {
  auto specs = office->tools();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].name, "create_spreadsheet");
  EXPECT_EQ(specs[1].name, "create_document");
  EXPECT_EQ(specs[2].name, "create_presentation");
  EXPECT_EQ(specs, office->tools());
  EXPECT_EQ(specs[1].description,
            "Create a Word document (.docx) from Markdown: # headings, paragraphs, **bold**, *italic*, `code`, "
            "[links](https://\xE2\x80\xA6), bullet and numbered lists (nested by indenting), > quotes, ``` code blocks "
            "and | pipe | tables |. A line with only --- starts a new page.");
  // Object keys come out of dump() in alphabetical order, so `markdown` precedes `path` whatever
  // order the schema was built in. Arrays keep theirs: `required` lists `path` first.
  EXPECT_EQ(specs[1].input_schema.dump(),
            R"j({"properties":{"markdown":{"type":"string"},"page_numbers":{"description":"Page numbers in the footer (default true)","type":"boolean"},)j"
            R"j("path":{"description":"e.g. \"proposal.docx\"","type":"string"},"subtitle":{"type":"string"},)j"
            R"j("title":{"description":"Document title, shown at the top","type":"string"}},"required":["path","markdown"],"type":"object"})j");
  const auto& sheet = specs[0].input_schema["properties"]["sheets"]["items"];
  EXPECT_EQ(sheet.count("required"), 0u);
  EXPECT_EQ(sheet["properties"]["formats"]["items"]["required"], nlohmann::json({"range"}));
  EXPECT_EQ(sheet["properties"]["formats"]["items"]["properties"].size(), 10u);
  EXPECT_EQ(sheet["properties"]["dropdowns"]["items"]["required"], nlohmann::json({"range", "options"}));
  EXPECT_EQ(sheet["properties"]["charts"]["items"]["required"], nlohmann::json({"series"}));
  EXPECT_EQ(sheet["properties"]["charts"]["items"]["properties"]["series"]["items"]["required"],
            nlohmann::json({"values"}));
  EXPECT_EQ(sheet["properties"]["rows"].dump(),
            R"j({"description":"Rows of cells: string, number, boolean, null, formula string or cell object","items":{"type":"array"},"type":"array"})j");
  const auto& slide = specs[2].input_schema["properties"]["slides"]["items"];
  // An empty schema accepts anything: a bullet may be plain text or an object with `text` and
  // `level`.
  EXPECT_EQ(slide["properties"]["bullets"].dump(), R"j({"items":{},"type":"array"})j");
  EXPECT_EQ(specs[2].input_schema["properties"]["theme"]["properties"]["accent"]["description"],
            "\"#RRGGBB\", default #305AFF");
}

// The other two tools' texts and schemas, byte for byte as models read them.
TEST_F(OfficeToolsTest, SpreadsheetAndPresentationSpecsByteForByte) {
  auto specs = office->tools();
  ASSERT_EQ(specs.size(), 3u);
  // The raw strings need the delimiter j because the text itself contains a parenthesis followed
  // by a quote, as in "=SUM(B2:B9)", which would end an undelimited literal. Adjacent literals are
  // joined without a separator, so a blank at a break has to stand inside one of them.
  EXPECT_EQ(specs[0].description,
            R"j(Create an Excel workbook (.xlsx) with live formulas, number formats, styling, frozen headers, tables,)j"
            R"j( dropdowns and charts. Rows are written from A1 (or `start`). A string starting with "=" is a formula,)j"
            R"j( e.g. "=SUM(B2:B9)" or "=IF(C2>0,C2/B2,)j"
            R"j(0)"; use real cell references so the sheet stays live when the user edits it. A cell can also be an object: {"value": 0.25,)j"
            R"j( "format": "percent", "bold": true} or {"formula": "=B2*C2",)j"
            R"j( "format": "currency"} or {"value": "Docs",)j"
            R"j( "link": "https://…"}. Formulas are calculated when the file is opened.)j");
  EXPECT_EQ(specs[0].input_schema.dump(),
            R"j({"properties":{"path":{"description":"e.g. \"budget.xlsx\"","type":"string"},)j"
            R"j("sheets":{"items":{"properties":{"charts":{"items":{"properties":{"at":{"description":"Cell for the chart's top-left corner",)j"
            R"j("type":"string"},"categories":{"description":"Range of labels, e.g. \"A2:A13\"","type":"string"},)j"
            R"j("series":{"items":{"properties":{"name":{"description":"Legend name, or a header cell like \"B1\"",)j"
            R"j("type":"string"},"values":{"description":"e.g. \"B2:B13\" or \"Data!B2:B13\"","type":"string"}},)j"
            R"j("required":["values"],"type":"object"},"type":"array"},"title":{"type":"string"},)j"
            R"j("type":{"enum":["column","bar","line","pie","doughnut","area","scatter","column_stacked",)j"
            R"j("bar_stacked"],"type":"string"},"x_title":{"type":"string"},"y_title":{"type":"string"}},)j"
            R"j("required":["series"],"type":"object"},"type":"array"},)j"
            R"j("columns":{"description":"Per column from the first column of `rows`",)j"
            R"j("items":{"properties":{"format":{"description":"Number format for the column's data cells",)j"
            R"j("type":"string"},"width":{"description":"In characters","type":"number"}},"type":"object"},)j"
            R"j("type":"array"},"dropdowns":{"items":{"properties":{"options":{"items":{"type":"string"},)j"
            R"j("type":"array"},"range":{"type":"string"}},"required":["range","options"],"type":"object"},)j"
            R"j("type":"array"},"formats":{"description":"Styles applied to ranges, in order",)j"
            R"j("items":{"properties":{"align":{"enum":["left","center","right"],"type":"string"},)j"
            R"j("bold":{"type":"boolean"},"border":{"type":"boolean"},"color":{"description":"Text colour,)j"
            R"j( \"#RRGGBB\"","type":"string"},"fill":{"description":"Background colour, \"#RRGGBB\"",)j"
            R"j("type":"string"},"format":{"description":"Number format: an Excel code like \"$#,##0.00\", \"0.0%\",)j"
            R"j( \"yyyy-mm-dd\", or one of currency (US$; pass e.g. \"£#,##0.00\" for others), percent, integer,)j"
            R"j( decimal, date","type":"string"},"italic":{"type":"boolean"},)j"
            R"j("range":{"description":"e.g. \"B2:D20\" or \"A1\"","type":"string"},)j"
            R"j("size":{"description":"Font size in points","type":"number"},"wrap":{"type":"boolean"}},)j"
            R"j("required":["range"],"type":"object"},"type":"array"},)j"
            R"j("freeze":{"description":"Freeze rows above and columns left of this cell, e.g. \"B2\"",)j"
            R"j("type":"string"},"header":{"description":"First row is a header: bold, shaded,)j"
            R"j( frozen and filterable","type":"boolean"},"merge":{"description":"Ranges to merge,)j"
            R"j( e.g. \"A1:D1\"; the top-left value is kept","items":{"type":"string"},"type":"array"},)j"
            R"j("name":{"type":"string"},"rows":{"description":"Rows of cells: string, number, boolean, null,)j"
            R"j( formula string or cell object","items":{"type":"array"},"type":"array"},)j"
            R"j("start":{"description":"Top-left cell of `rows`, default \"A1\"","type":"string"},)j"
            R"j("table":{"description":"Format the rows as an Excel table (needs a header row)","type":"boolean"}},)j"
            R"j("type":"object"},"type":"array"}},"required":["path","sheets"],"type":"object"})j");
  EXPECT_EQ(specs[2].description,
            R"j(Create a PowerPoint deck (.pptx), 16:9. Layouts: title (title + subtitle), section (a divider),)j"
            R"j( bullets (title + bullets; indent a bullet with leading spaces or {"text","level"}),)j"
            R"j( two_column (left and right bullets, optional left_title/right_title), table (rows,)j"
            R"j( first is the header), quote (quote + attribution in subtitle),)j"
            R"j( image (a picture from the workspace plus optional bullets). Keep slides short: about 3–6 bullets of a few words.)j");
  EXPECT_EQ(specs[2].input_schema.dump(),
            R"j({"properties":{"path":{"description":"e.g. \"pitch.pptx\"","type":"string"},)j"
            R"j("slides":{"items":{"properties":{"bullets":{"items":{},"type":"array"},)j"
            R"j("image":{"description":"Path of a .png or .jpg in the workspace","type":"string"},)j"
            R"j("layout":{"enum":["title","section","bullets","two_column","table","quote","image"],"type":"string"},)j"
            R"j("left":{"items":{},"type":"array"},"left_title":{"type":"string"},)j"
            R"j("notes":{"description":"Speaker notes","type":"string"},"quote":{"type":"string"},)j"
            R"j("right":{"items":{},"type":"array"},"right_title":{"type":"string"},"rows":{"items":{"type":"array"},)j"
            R"j("type":"array"},"subtitle":{"type":"string"},"title":{"type":"string"}},"type":"object"},)j"
            R"j("type":"array"},"theme":{"properties":{"accent":{"description":"\"#RRGGBB\", default #305AFF",)j"
            R"j("type":"string"},"dark":{"description":"Light text on a dark background","type":"boolean"},)j"
            R"j("font":{"description":"Default Calibri","type":"string"}},"type":"object"}},"required":["path",)j"
            R"j("slides"],"type":"object"})j");
}

// The calls share one workspace and build on each other: whether an answer starts with Created or
// Overwrote depends on the files left by earlier calls, so the order of the steps is part of the
// test.
TEST_F(OfficeToolsTest, DispatchAndPaths) {
  // Path and markdown are valid here, leaving the name as the only reason to fail. Names match
  // exactly, including case and trailing space.
  for (const char* name : {"Create_Document", "create_document ", "shell"})
    EXPECT_EQ(office->run(name, {{"path", "a.docx"}, {"markdown", "x"}}), ToolResult::error(std::string("unknown tool ") + name));
  for (const char* name : {"create_document", "create_spreadsheet", "create_presentation"}) {
    EXPECT_EQ(office->run(name, nlohmann::json::object()), ToolResult::error("missing string argument `path`"));
    EXPECT_EQ(office->run(name, {{"path", 3}}), ToolResult::error("missing string argument `path`"));
  }
  EXPECT_TRUE(office->run("create_document", {{"path", "../out.docx"}, {"markdown", "x"}}).is_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.docx"));

  ToolResult first = office->run("create_document", {{"path", "notes/report"}, {"markdown", "# Hi\n\ntext"}});
  EXPECT_FALSE(first.is_error) << first.text;
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // summary after the colon is left open.
  EXPECT_EQ(first.text.rfind("Created notes/report.docx: ", 0), 0u) << first.text;
  EXPECT_EQ(read::extract_text(ws / "notes/report.docx"), "# Hi\n\ntext");
  // A string for the boolean `page_numbers` does not turn the call into an error, and the missing
  // extension leads to the same file as before, hence Overwrote.
  ToolResult again = office->run("create_document", {{"path", "notes/report"}, {"markdown", "x"}, {"page_numbers", "no"}});
  EXPECT_EQ(again.text.rfind("Overwrote notes/report.docx: ", 0), 0u) << again.text;
  // `.DOCX` matches without regard to ASCII case, so the spelling is kept. The file lies in the
  // workspace root, apart from notes/report.docx.
  EXPECT_EQ(office->run("create_document", {{"path", "Report.DOCX"}, {"markdown", "x"}}).text.rfind("Created Report.DOCX", 0), 0u);
  EXPECT_EQ(office->run("create_document", {{"path", "report.txt"}, {"markdown", 5}}),
            ToolResult::error("missing string argument `markdown`"));

  EXPECT_EQ(office->run("create_spreadsheet", {{"path", "b"}, {"sheets", nlohmann::json::array()}}),
            ToolResult::error("a spreadsheet needs at least one sheet"));
  ToolResult book = office->run("create_spreadsheet",
                                nlohmann::json::parse(R"j({"path": "b", "sheets": [{"name": "S", "rows": [["n", 2], ["=B1*2", ""]]}]})j"));
  // Created rather than Overwrote also shows that the refused call for the same path left no
  // b.xlsx behind.
  EXPECT_EQ(book.text.rfind("Created b.xlsx: ", 0), 0u) << book.text;
  // An absent `slides` is treated like an empty list, while a value of the wrong type gets a
  // message of its own in the next check.
  EXPECT_EQ(office->run("create_presentation", {{"path", "d"}}), ToolResult::error("a presentation needs at least one slide"));
  EXPECT_EQ(office->run("create_presentation", {{"path", "d"}, {"slides", "x"}}).text.rfind("invalid presentation: expected `slides`: ", 0), 0u);
  ToolResult deck = office->run("create_presentation", nlohmann::json::parse(R"j({"path": "d", "slides": [{"title": "Hello", "notes": "Say hi"}]})j"));
  EXPECT_EQ(deck.text.rfind("Created d.pptx: ", 0), 0u) << deck.text;
  EXPECT_NE(read::extract_text(ws / "d.pptx").find("Hello"), std::string::npos) << read::extract_text(ws / "d.pptx");
  // The size is 2 by 2 because B1 is filled, while the empty string in B2 prints no cell. A2 shows
  // its formula, not a computed 4.
  EXPECT_EQ(read::extract_text(ws / "b.xlsx"), "=== Sheet \"S\" (2 rows \xC3\x97 2 columns) ===\nA1: n | B1: 2\nA2: =B1*2");
}

// The workspace setting names the folder through a link: absolute paths in
// that spelling are written inside, like relative ones.
TEST_F(OfficeToolsTest, AWorkspaceReachedThroughALinkTakesItsConfiguredPaths) {
  // ws is already resolved, so real/lws is the true location and link/lws a second spelling of it.
  fs::create_directories(ws.parent_path() / "real" / "lws");
  fs::create_directory_symlink(ws.parent_path() / "real", ws.parent_path() / "link");
  const fs::path configured = ws.parent_path() / "link" / "lws";
  auto linked = OfficeTools::create(configured);
  ToolResult doc = linked->run("create_document", {{"path", (configured / "a/b.docx").string()}, {"markdown", "x"}});
  EXPECT_EQ(doc.text.rfind("Created a/b.docx: ", 0), 0u) << doc.text;
  EXPECT_TRUE(fs::is_regular_file(ws.parent_path() / "real/lws/a/b.docx"));
  // This path goes through the same link but stops beside lws, one level above the workspace.
  // Sharing the link is not enough; the resolved place has to be inside.
  ToolResult elsewhere =
      linked->run("create_document", {{"path", (ws.parent_path() / "link/other.docx").string()}, {"markdown", "x"}});
  EXPECT_TRUE(elsewhere.is_error);
  EXPECT_FALSE(fs::exists(ws.parent_path() / "real/other.docx"));
}

// A thread keeps exchanging the folder out/ with a link to a folder outside
// the workspace while the three writers write into it and presentations
// written beside it take their picture from it. Whatever the interleaving, nothing is created
// outside and no deck holds the outside picture.
TEST_F(OfficeToolsTest, NothingLandsOutsideWhileAFolderIsSwappedForALink) {
  const fs::path outside = ws.parent_path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(ws / "out");
  // The stream is a temporary object, so the file is flushed and closed at the end of this
  // statement, before the other thread starts. The two texts tell the pictures apart in a deck.
  std::ofstream(ws / "out/pic.png") << "INSIDE PICTURE";
  std::ofstream(outside / "pic.png") << "OUTSIDE PICTURE";
  fs::create_directory_symlink(outside, ws / "swap");

  std::atomic<bool> done{false};
  std::atomic<long> swaps{0};
  // The lambda holds references to both atomics and reaches ws through the fixture, so the thread
  // must be joined before the test returns. The count limit ends it even if `done` is never set.
  std::thread swapper([&] {
    // out and swap trade places in one step, so out/ is always there: the
    // real folder at one moment, the link the next.
    for (long i = 0; i < 50'000'000 && !done.load(); ++i)
      if (::renameat2(AT_FDCWD, (ws / "out").c_str(), AT_FDCWD, (ws / "swap").c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
  });
  const json sheets = json::parse(R"j([{"rows": [["n", 2], ["=B1*2", ""]]}])j");
  // Counts calls that succeeded, up to three per run. At three per run 30 is reached after ten
  // runs, yet the loop still goes on to 60 runs and 200 swaps. Where no exchange succeeds, `swaps`
  // stays 0 and all 2000 runs are made.
  int written = 0;
  // Many runs, and on until the swapper has gone round often, whatever the
  // speed of either side; bounded in any case.
  for (int i = 0; i < 2000 && (i < 60 || swaps.load() < 200 || written < 30); ++i) {
    const std::string n = std::to_string(i);
    // A call that meets the link may fail, so its result is counted, not asserted. Each document
    // gets a new subfolder, which puts the creation of folders into the race as well as that of
    // files.
    written += !office->run("create_document", {{"path", "out/d" + n + "/doc.docx"}, {"markdown", "x"}}).is_error;
    written += !office->run("create_spreadsheet", {{"path", "out/book" + n + ".xlsx"}, {"sheets", sheets}}).is_error;
    // decks/ is never exchanged; here the race is on reading the picture, whose path leads through
    // out/.
    written += !office->run("create_presentation",
                            {{"path", "decks/deck" + n + ".pptx"},
                             {"slides", {{{"title", "t"}}, {{"image", "out/pic.png"}}}}})
                    .is_error;
  }
  // Stop and join before looking at the disk: until then out and swap keep changing places.
  done = true;
  swapper.join();

  EXPECT_EQ(names_in(outside), std::vector<std::string>{"pic.png"});
  std::ifstream in(outside / "pic.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "OUTSIDE PICTURE");
  int outside_pictures = 0;
  for (const std::string& name : names_in(ws / "decks")) {
    read::Package deck((ws / "decks" / name).string(), read::Limits{});
    // A deck without this part passes through the fallback value; a part with bytes other than the
    // inside picture fails.
    EXPECT_EQ(deck.part("ppt/media/image1.png").value_or("INSIDE PICTURE"), "INSIDE PICTURE") << name;
    outside_pictures += deck.part("ppt/media/image1.png") == "OUTSIDE PICTURE";
  }
  EXPECT_EQ(outside_pictures, 0);
  // After an odd number of exchanges out is the link and swap the real folder, so only the names
  // are compared. A temporary file left at the top level would add a fourth.
  EXPECT_EQ(names_in(ws), (std::vector<std::string>{"decks", "out", "swap"}));
}

}  // namespace
}  // namespace halvane::office
