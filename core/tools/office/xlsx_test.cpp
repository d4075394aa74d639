// The spreadsheet writer: styles and number formats, the summary, the
// writer's refusals, and the package XML where the layout is fixed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <xlsxwriter.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.hpp"
#include "tools/office/cells.hpp"
#include "tools/office/xlsx.hpp"
#include "tools/office/xlsx_rows.hpp"
#include "tools/office/xlsx_style.hpp"
#include "util/error.hpp"

namespace halvane::office::xlsx {
namespace {

namespace fs = std::filesystem;
using halvane::testing::TempDir;
using nlohmann::json;

// Reads to the end of the stream and appends by count, so zero bytes survive. The pipe stays open;
// closing it is the caller's part.
std::string slurp(FILE* pipe) {
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  return out;
}

// The entries of a package, by name, in archive order (Python's zipfile, a
// reader of its own).
std::vector<std::pair<std::string, std::string>> entries(const fs::path& file) {
  // The bytes travel as hex because JSON strings cannot carry arbitrary binary. The script and the
  // path each stand between single quotes for the shell, so neither may contain one.
  std::string cmd =
      "/usr/bin/python3 -c 'import zipfile,sys,json; z=zipfile.ZipFile(sys.argv[1]); "
      "print(json.dumps([[i.filename, z.read(i).hex()] for i in z.infolist()]))' '" +
      file.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out = slurp(pipe);
  // pclose waits for Python and returns its exit status; a missing or unreadable package shows up
  // here, before the parse of its empty output throws.
  EXPECT_EQ(::pclose(pipe), 0) << out;
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& e : json::parse(out)) {
    std::string hex = e[1], raw;
    // Two hex digits make one byte: "504b" becomes "PK".
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
      raw += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    list.emplace_back(e[0], std::move(raw));
  }
  return list;
}

// Reads the whole package again on each call. A missing part is recorded as a failure as well as
// returned empty, since a check that some text is absent would otherwise pass on the empty string.
std::string part(const fs::path& file, std::string_view name) {
  for (const auto& [n, bytes] : entries(file))
    if (n == name) return bytes;
  ADD_FAILURE() << "no part " << name;
  return "";
}

// Gives the error's text, or "(built)" when nothing was thrown, so that a test can compare both
// outcomes as plain strings.
std::string build_error(const json& args, const fs::path& path) {
  try {
    build(args, path);
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "(built)";
}

// json::array fixes the type of "sheets". A bare brace list is read by nlohmann as an object
// whenever each of its elements is a pair that starts with a string.
json one_sheet(json sheet) { return json{{"sheets", json::array({std::move(sheet)})}}; }

TEST(XlsxStyle, NumberFormatsColoursAndGrouping) {
  // Names match after trimming and without regard to case. A text that is no name keeps even its
  // outer blanks: " 0.00% " and "   " come back as they went in.
  const std::pair<const char*, const char*> formats[] = {
      {"Currency", "$#,##0.00"}, {"  MONEY ", "$#,##0.00"}, {"percentage", "0.0%"}, {" Percent ", "0.0%"},
      {"datetime", "yyyy-mm-dd hh:mm"}, {"date", "yyyy-mm-dd"}, {"integer", "#,##0"}, {"number", "#,##0"},
      {"decimal", "#,##0.00"}, {"0.000", "0.000"}, {" 0.00% ", " 0.00% "}, {"   ", "   "},
  };
  for (const auto& [in, out] : formats) EXPECT_EQ(number_format(in), out) << in;

  EXPECT_EQ(rgb("#1f4e79"), 0x1F4E79u);
  EXPECT_EQ(rgb(" 1F4E79 "), 0x1F4E79u);
  // Three digits, a colour word, seven digits and an empty text: only the six-digit form gives a
  // number.
  for (const char* bad : {"#FFF", "navy", "#1234567", ""}) EXPECT_FALSE(rgb(bad)) << bad;

  // 0.5 and 1234.5 are exact ties and go to the even digit, "0" and "1,234". 2.675 is stored
  // slightly below its decimal text, so it gives "2.67" and is no tie. 999.996 gains a digit by
  // rounding and needs a comma it did not have before.
  const std::tuple<double, unsigned, const char*> grouped[] = {
      {1234567.891, 2, "1,234,567.89"}, {-1234.5, 2, "-1,234.50"}, {0.5, 0, "0"}, {-0.001, 2, "-0.00"},
      {-0.0, 2, "0.00"}, {999.996, 2, "1,000.00"}, {1e15, 0, "1,000,000,000,000,000"}, {1234.5, 0, "1,234"},
      {2.675, 2, "2.67"}, {1234.56, 0, "1,235"}, {123, 0, "123"},
  };
  for (const auto& [v, d, out] : grouped) EXPECT_EQ(thousands(v, d), out) << v;

  // The code only selects a kind of display, it is not interpreted: a percentage has one decimal,
  // a date code leaves the plain serial number 45000, and a minus sign stands after the currency
  // mark, as in "$-1,234.50".
  const std::tuple<double, const char*, const char*> shown[] = {
      {0.125, "0.0%", "12.5%"}, {1234.5, "$#,##0.00", "$1,234.50"}, {1234.5, "£#,##0.00", "£1,234.50"},
      {1234.5, "€#,##0.00", "€1,234.50"}, {1234.5, "#,##0.00", "1,234.50"}, {1234.5, "#,##0", "1,234"},
      {1234.56, "#,##0", "1,235"}, {1234.5, "", "1234.5"}, {-1234.5, "$#,##0.00", "$-1,234.50"},
      {45000, "yyyy-mm-dd", "45000"}, {1234.56, "0.0%", "123456.0%"},
  };
  for (const auto& [v, f, out] : shown) EXPECT_EQ(shown_number(v, f), out) << v << " " << f;
}

TEST(XlsxFormula, FuturePrefixes) {
  // "IFS(" inside the quoted text stays as it is, while the lower-case textjoin is found and
  // written in capitals with its prefix.
  EXPECT_EQ(add_future_prefixes("CONCAT(A1,\"IFS(\")+textjoin(\",\",1,B1:B2)"),
            "_xlfn.CONCAT(A1,\"IFS(\")+_xlfn.TEXTJOIN(\",\",1,B1:B2)");
  // The whole name has to match: XSTDEV.S ends in STDEV.S but gets no prefix.
  EXPECT_EQ(add_future_prefixes("SUM(A1)+STDEV.S(B1:B3)+XSTDEV.S(1)"), "SUM(A1)+_xlfn.STDEV.S(B1:B3)+XSTDEV.S(1)");
  // A name that already has the prefix does not get a second one.
  EXPECT_EQ(add_future_prefixes("_xlfn.CONCAT(A1)&IFNA(1,2)"), "_xlfn.CONCAT(A1)&IFNA(1,2)");
  // Without an opening parenthesis CONCAT is not a call, so it stays bare.
  EXPECT_EQ(add_future_prefixes("CONCAT+1"), "CONCAT+1");
}

// googletest makes a new fixture for each test, so each one starts with its own directory and no
// workbook in it. The directory is declared first because members are initialised in that order
// and the path is built from it.
class XlsxBuild : public ::testing::Test {
 protected:
  TempDir dir{"halvane-xlsx"};
  fs::path out = dir.path() / "book.xlsx";
};

TEST_F(XlsxBuild, SummaryAndCachedResults) {
  // The rows cover each kind of result. B4 is 1200 + 0.1, so C2 is 1200/1200.1 = 0.99992, shown as
  // 100.0%. C5 refers to itself. C6 calls an unknown function and B5 refers to C6, which makes the
  // 2 formulas left for opening. A6 reads B6, which stands to its right, so results cannot depend
  // on the order of writing.
  json args = one_sheet({{"name", "Budget"},
                         {"header", true},
                         {"columns", {{{"format", "integer"}}, {{"format", "currency"}}}},
                         {"rows",
                          {{"Item", "Cost", "Share"},
                           {"A", 1200, {{"formula", "B2/B4"}, {"format", "percent"}}},
                           {"B", 0.1, "=0.1+0.2"},
                           {"Sum", "=SUM(B2:B3)", "=B3/0"},
                           {"=1=1", "=C6", "=C5*2"},
                           {"=B6", "=CONCAT(\"a\",\"b\")", "=NOSUCHFN(1)"},
                           {"x", 1, "=B7*0"}}},
                         {"charts", {{{"series", {{{"values", "B2:B3"}}}}}}}});
  std::string summary = build(args, out);
  // The 11 formulas split into 2 errors, 7 computed values and 2 that are left open. C3 shows as
  // 0.3 here although the file keeps all its digits.
  EXPECT_EQ(summary,
            "sheet \"Budget\" (7 rows × 3 columns, 11 formulas, 1 chart).\n"
            "Formula errors to fix: C4 =B3/0 → #DIV/0!; C5 =C5*2 → #CYCLE!.\n"
            "Computed values (quote these, not your own arithmetic): C2 = 100.0%, C3 = 0.3, B4 = $1,200.10, "
            "A5 = TRUE, A6 = ab, B6 = ab, C7 = 0.\n"
            "2 formulas use functions calculated only when the file is opened in Excel or LibreOffice.");
  std::string sheet = part(out, "xl/worksheets/sheet1.xml");
  // All 17 digits, where libxlsxwriter writes 16.
  EXPECT_NE(sheet.find("<c r=\"C3\"><f>0.1+0.2</f><v>0.30000000000000004</v></c>"), std::string::npos)
      << sheet;
  // Booleans and errors are text results; #CYCLE! never as an error cell.
  EXPECT_NE(sheet.find("t=\"str\"><f>1=1</f><v>TRUE</v>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("t=\"str\"><f>B3/0</f><v>#DIV/0!</v>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("t=\"str\"><f>C5*2</f><v>#CYCLE!</v>"), std::string::npos) << sheet;
  EXPECT_EQ(sheet.find("t=\"e\""), std::string::npos) << sheet;
  // The file needs the prefixed name, though the request and the evaluator use plain CONCAT.
  EXPECT_NE(sheet.find("<f>_xlfn.CONCAT(\"a\",\"b\")</f>"), std::string::npos) << sheet;
  // The header row brings both the pane frozen below row 1 and the filter over all 7 rows and 3
  // columns.
  EXPECT_NE(sheet.find("<pane ySplit=\"1\" topLeftCell=\"A2\""), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<autoFilter ref=\"A1:C7\"/>"), std::string::npos) << sheet;
  // The filter's range is also stored as a hidden name that belongs to the sheet with index 0,
  // with absolute references.
  EXPECT_NE(part(out, "xl/workbook.xml")
                .find("<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" hidden=\"1\">"
                      "Budget!$A$1:$C$7</definedName>"),
            std::string::npos);
}

TEST_F(XlsxBuild, NamesLabelsAndLimits) {
  // With 28 characters, a suffix of three reaches exactly the 31 that a sheet name may have.
  std::string x28(28, 'x');
  // Characters such as "/", ":" and "*" are dropped, outer blanks and quotes are trimmed, and a
  // sheet without a name is called after its position, "Sheet3". Duplicates are found without
  // regard to case and take their position as a suffix: the fifth sheet becomes "DATA 5", the
  // sixth "Data 6". The tenth is cut to 28 characters so that " 10" still fits.
  json args = {{"sheets",
                {{{"name", "Q1/Q2: Sales*"}, {"rows", {{1, "=A1*2"}}}},
                 {{"name", " 'Budget' "}},
                 json::object(),
                 {{"name", "Data"}},
                 {{"name", "DATA"}},
                 {{"name", "Data"}},
                 {{"name", std::string(40, 'n')}},
                 {{"name", x28 + " 9"}},
                 {{"name", x28 + "bbb"}},
                 {{"name", x28 + "bbb"}}}}};
  std::string summary = build(args, out);
  // The workbook has several sheets, so the summary puts the repaired sheet name, not the
  // requested one, before the cell.
  EXPECT_NE(summary.find("Q1Q2 Sales!B1 = 2"), std::string::npos) << summary;
  std::string wb = part(out, "xl/workbook.xml");
  for (const std::string& name : std::vector<std::string>{"Q1Q2 Sales", "Budget", "Sheet3", "Data", "DATA 5", "Data 6", std::string(31, 'n'),
                           x28 + " 9", x28 + "bbb", x28 + " 10"})
    EXPECT_NE(wb.find("<sheet name=\"" + name + "\""), std::string::npos) << name << "\n" << wb;
}

TEST_F(XlsxBuild, Refusals) {
  // The library's own wording for a position off the grid. The cases under it go just past an
  // edge: row 1048577, a second row after the last one, a second column after XFD. Row 4294967295
  // is near the top of 32 bits, where adding to it could wrap round to a valid row.
  const std::string range_error = lxw_strerror(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
  // One such range is 150000 cells and is accepted; a second on the same sheet makes 300000 and is
  // refused. A1:XFD262144 is 16384 × 262144 = 2^32 cells, a count that would come out as 0 in 32
  // bits.
  json wide_format = {{"range", "A1:A150000"}};
  // 100 options of 3 characters with 99 commas between them make the 399 in the expected message.
  std::vector<std::string> hundred(100, "abc");
  struct Case {
    json args;
    std::string text;
  };
  // Some requests are parsed from text because a brace list such as {{"Name", "name"}} would
  // become an object instead of a row. A null header takes its name from its position, so null in
  // the second column collides with a written "Column2". "B2:C3" overlaps both earlier merges, and
  // the first of them is the one named. The "=" counts towards a formula's length: 8192 digits
  // after it make 8193.
  const Case cases[] = {
      {{{"sheets", json::array()}}, "a spreadsheet needs at least one sheet"},
      {one_sheet({{"start", "A0"}}), "invalid start cell \"A0\""},
      {one_sheet({{"formats", {{{"range", "A1:"}}}}}), "invalid range \"A1:\""},
      {one_sheet({{"formats", {wide_format, {{"range", "B1:B150000"}}}}}),
       "format ranges cover too many cells; use tighter ranges"},
      {one_sheet({{"formats", {{{"range", "A1:XFD262144"}}}}}), "format ranges cover too many cells; use tighter ranges"},
      {one_sheet({{"rows", {{1, 2, 3, 4, "=SUM(A1:A2))"}}}}), "cell E1: formula =SUM(A1:A2)) has an unmatched )"},
      {json::parse(R"({"sheets": [{"rows": [[], [], [], [], [null, "=SUM(B2:B6"]]}]})"), "cell B5: formula =SUM(B2:B6 has an unclosed ("},
      {one_sheet({{"rows", {{"=\"a"}}}}), "cell A1: formula =\"a has an unclosed quote"},
      {one_sheet({{"merge", {"A1:"}}}), "invalid merge range \"A1:\""},
      {one_sheet({{"freeze", "1A"}}), "invalid freeze cell \"1A\""},
      {one_sheet({{"freeze", "A1048577"}}), range_error},
      {json::parse(R"({"sheets": [{"dropdowns": [["A1:", ["x"]]]}]})"), "invalid dropdown range \"A1:\""},
      {one_sheet({{"dropdowns", json::array({json::array({"A1", hundred})})}}),
       "Validation list length '399' including commas is greater than Excel's limit of 255 characters: " +
           [&] {
             // Joins the options with commas as the message quotes them, with none before the
             // first.
             std::string j;
             for (int i = 0; i < 100; ++i) j += i ? ",abc" : "abc";
             return j;
           }()},
      {one_sheet({{"rows", {{1}}}, {"charts", {json::object()}}}), "chart 1 has no series"},
      {one_sheet({{"charts", {{{"series", {json::object()}}}}}}), "invalid range \"\""},
      {one_sheet({{"charts", {{{"series", {{{"values", "A1:A2"}}}}, {"at", "?"}}}}}), "invalid chart cell \"?\""},
      {one_sheet({{"charts", {{{"series", {{{"values", "Nope!A1:A2"}}}}}}}}),
       "chart range \"Nope!A1:A2\" names a sheet the workbook does not have"},
      {json::parse(R"({"sheets": [{"table": true, "rows": [["Name", "name"]]}]})"),
       "table header \"name\" appears twice; table columns need different names"},
      {json::parse(R"({"sheets": [{"table": true, "rows": [["Column2", null]]}]})"),
       "table header \"Column2\" appears twice; table columns need different names"},
      {one_sheet({{"start", "A1048576"}, {"rows", {{1}, {2}}}}), range_error},
      {one_sheet({{"start", "XFD1"}, {"rows", {{1, 2}}}}), range_error},
      {one_sheet({{"start", "A4294967295"}, {"rows", {{1}}}}), range_error},
      {json::parse(R"({"sheets": [{"dropdowns": [{"range": "A1", "options": []}]}]})"),
       "drop-down \"A1\" needs at least one option"},
      {json::parse(R"({"sheets": [{"charts": [{"type": "scatter", "series": [{"values": "A1:A2"}]}]}]})"),
       "chart 1 is a scatter chart and needs categories for its x values"},
      {json::parse(R"({"sheets": [{"merge": ["A1:B2", "C1:C2", "B2:C3"]}]})"),
       "merge range \"B2:C3\" overlaps \"A1:B2\""},
      {json::parse(R"({"sheets": [{"table": true, "rows": [["a", "b"], [1, 2]], "merge": ["B2:C2"]}]})"),
       "merge range \"B2:C2\" overlaps the sheet's table"},
      {one_sheet({{"rows", {{{{"link", "http://x/" + std::string(3000, 'a')}}}}}}),
       "Maximum hyperlink length (2079) exceeded."},
      {one_sheet({{"rows", {{std::string(32768, 'a')}}}}),
       "cell A1: text of 32768 characters is longer than the 32767 a cell can hold"},
      {one_sheet({{"rows", {{"=" + std::string(8192, '1')}}}}),
       "cell A1: formula of 8193 characters is longer than the 8192 a formula can have"},
  };
  for (const Case& c : cases) {
    // The request is cut to 200 characters in a failure message, as some hold texts of thousands
    // of characters.
    EXPECT_EQ(build_error(c.args, out), c.text) << c.args.dump().substr(0, 200);
    // Checked after each case, so a refusal that leaves a workbook behind is pinned to the request
    // that caused it.
    EXPECT_FALSE(fs::exists(out));
  }
  // Per sheet: the same two ranges on two sheets are fine.
  json split = {{"sheets", {{{"formats", {wide_format}}}, {{"formats", {wide_format}}}}}};
  EXPECT_EQ(build_error(split, out), "(built)");
  // The one entry is the workbook just built: neither it nor the refusals before it left a
  // temporary file in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(XlsxBuild, FeaturesInThePackage) {
  // The third row has one cell only, yet the table spans the full width. "A5:D5" lies below the
  // table's last row 3, so this merge is allowed, and "B2" is a merge of a single cell. "FY2024"
  // has the form of a cell address as well as of a label.
  json args = json::parse(R"({"sheets": [{
    "table": true,
    "rows": [["Name", null, 3, ""],
             ["a short", 1.5, true, "@LONG@"],
             [{"value": 12345, "format": "currency"}]],
    "columns": [{}, {"width": 300}, {"width": 0.5}, {"width": 5}],
    "merge": ["B2", "A5:D5"],
    "freeze": "C2",
    "dropdowns": [{"range": "A2:A13", "options": ["Yes", "No \"x\""]}],
    "charts": [
      {"series": [{"values": "B2:B3", "name": "A1"}]},
      {"type": "scatter", "categories": "A2:A3", "series": [{"values": "B2:B3", "name": "FY2024"}]},
      {"type": "Pie", "title": "T", "series": [{"values": "'Sheet1'!B2:B3"}]}
    ]}]})");
  // The long text goes into column D, whose requested width of 5 must win over the estimate. The
  // widths 300 and 0.5 are brought to the limits 255 and 1.
  args["sheets"][0]["rows"][1][3] = std::string(100, 'w');
  build(args, out);
  std::string sheet = part(out, "xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet.find("<mergeCell ref=\"A5:D5\"/>"), std::string::npos) << sheet;
  // A merge of one cell is left out without an error; merged cells in the file need at least two.
  EXPECT_EQ(sheet.find("<mergeCell ref=\"B2"), std::string::npos) << sheet;
  // Estimated 8+3=11 for "Name" (room for the filter button), 255, 1, 5.
  for (const char* col : {"<col min=\"1\" max=\"1\" width=\"13.7109375\"", "<col min=\"2\" max=\"2\" width=\"255.7109375\"",
                          "<col min=\"3\" max=\"3\" width=\"1.7109375\"", "<col min=\"4\" max=\"4\" width=\"5.7109375\""})
    EXPECT_NE(sheet.find(col), std::string::npos) << col << "\n" << sheet;
  // The requested freeze cell decides the pane: row 1 and columns A and B stay in view.
  EXPECT_NE(sheet.find("topLeftCell=\"C2\""), std::string::npos) << sheet;
  // The options are one quoted text inside the formula, so a quote within an option is doubled.
  EXPECT_NE(sheet.find("<formula1>\"Yes,No \"\"x\"\"\"</formula1>"), std::string::npos) << sheet;
  std::string table = part(out, "xl/tables/table1.xml");
  // The range takes in the short third row up to column D.
  EXPECT_NE(table.find("ref=\"A1:D3\""), std::string::npos) << table;
  // The null and the empty header get names from their positions, and the number 3 becomes the
  // text "3", since a table column needs a name that is text.
  for (const char* h : {"\"Name\"", "\"Column2\"", "\"3\"", "\"Column4\""})
    EXPECT_NE(table.find(std::string("name=") + h), std::string::npos) << h << "\n" << table;
  // Charts beside the data, 16 rows apart: F1, F17, F33.
  std::string drawing = part(out, "xl/drawings/drawing1.xml");
  // The drawing counts from 0: column 5 is F, which leaves E free beside the data's last column D,
  // and rows 0, 16 and 32 are rows 1, 17 and 33.
  for (const char* at : {"<xdr:col>5</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>0</xdr:row>",
                         "<xdr:col>5</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>16</xdr:row>",
                         "<xdr:col>5</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>32</xdr:row>"})
    EXPECT_NE(drawing.find(at), std::string::npos) << at;
  std::string chart1 = part(out, "xl/charts/chart1.xml");
  // The series name "A1" was taken as a cell, which holds "Name", and is stored as an absolute
  // reference.
  EXPECT_NE(chart1.find("<c:f>Sheet1!$A$1</c:f>"), std::string::npos) << chart1;
  std::string chart2 = part(out, "xl/charts/chart2.xml");
  EXPECT_NE(chart2.find("<c:scatterChart>"), std::string::npos);
  // This name stays literal text although it could be read as column FY, row 2024.
  EXPECT_NE(chart2.find("<c:v>FY2024</c:v>"), std::string::npos) << chart2;
  // The request's "Pie", with a capital, comes out as c:barChart, the element that serves both bar
  // and column charts.
  EXPECT_NE(part(out, "xl/charts/chart3.xml").find("<c:barChart>"), std::string::npos);
}

// The workbook replaces the target in one step: a link planted there is
// replaced, and the file it pointed to keeps its bytes.
TEST_F(XlsxBuild, NeverWritesThroughALink) {
  fs::path outside = dir.path() / "outside.txt";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // link is made.
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, out);
  // The target already exists as a link here; the build has to succeed all the same. A sheet
  // without formulas gets the first line of the summary only.
  EXPECT_EQ(build(one_sheet({{"rows", {{1}}}}), out), "sheet \"Sheet1\" (1 rows × 1 columns).");
  EXPECT_FALSE(fs::is_symlink(out));
  std::ifstream in(outside);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  // The application name that libxlsxwriter writes must be gone from a finished workbook.
  EXPECT_EQ(part(out, "docProps/app.xml").find("Microsoft Excel"), std::string::npos);
  // The two entries are outside.txt and the workbook that took the link's place, with no temporary
  // file beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// A formula's cached result is the positional text of its value's shortest
// digits, where libxlsxwriter would write "1E+21" or drop the 17th digit.
TEST_F(XlsxBuild, CachedNumbersAreShortestPositionalTexts) {
  // Shortest digits are those that read back as the same double, filled up with zeros: 2^70 is
  // exactly 1180591620717411303424, but its 17 digits 11805916207174113 identify it, and five
  // zeros follow. 2.2250738585072014E-308 needs 307 zeros after the point.
  const std::pair<const char*, std::string> cases[] = {
      {"=1E21", "1000000000000000000000"},
      {"=1E-7", "0.0000001"},
      {"=1E16", "10000000000000000"},
      {"=-1.5E-10", "-0.00000000015"},
      {"=12345678901234567000", "12345678901234567000"},
      {"=2.2250738585072014E-308", "0." + std::string(307, '0') + "22250738585072014"},
      {"=0.1+0.2", "0.30000000000000004"},
      {"=1/3", "0.3333333333333333"},
      {"=2^70", "1180591620717411300000"},
      {"=A1*1", "1234.5"},
  };
  // A1 holds a plain number for "=A1*1" to read, so the formulas start in column B.
  json row = json::array({1234.5});
  for (const auto& [f, want] : cases) row.push_back(f);
  build(one_sheet({{"rows", {row}}}), out);
  std::string sheet = part(out, "xl/worksheets/sheet1.xml");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Formula i stands in column i + 1, counted from 0: the first is B1. The + 1 on the text skips
    // its "=", which the file does not store.
    std::string cell = "<c r=\"" + col_name(static_cast<std::uint16_t>(i + 1)) + "1\"><f>" +
                       std::string(cases[i].first + 1) + "</f><v>" + cases[i].second + "</v></c>";
    EXPECT_NE(sheet.find(cell), std::string::npos) << cell << "\n" << sheet;
  }
}

// Texts that read as infinity or NaN, and literals past the range of a
// double, are #NUM!: never "inf" in the summary or the file.
TEST_F(XlsxBuild, NonFiniteValuesAreNum) {
  // The raw string needs the delimiter js because the formulas contain a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  json args = json::parse(R"js({"sheets":[{"rows":[["=1e999","=ABS(\"inf\")","=ROUND(\"nan\",1)",
      "=SUM(\"inf\")","=MAX(\"inf\",1)","=SQRT(\"inf\")","=-1e999"]]}]})js");
  // All seven are listed as errors, so the summary has no line of computed values at all.
  EXPECT_EQ(build(args, out),
            "sheet \"Sheet1\" (1 rows × 7 columns, 7 formulas).\n"
            "Formula errors to fix: A1 =1e999 → #NUM!; B1 =ABS(\"inf\") → #NUM!; C1 =ROUND(\"nan\",1) → #NUM!; "
            "D1 =SUM(\"inf\") → #NUM!; E1 =MAX(\"inf\",1) → #NUM!; F1 =SQRT(\"inf\") → #NUM!; "
            "G1 =-1e999 → #NUM!.");
  std::string sheet = part(out, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(sheet.find("<v>inf"), std::string::npos) << sheet;
  EXPECT_EQ(sheet.find("<v>NaN"), std::string::npos) << sheet;
}

// A formula stopped by a limit of the evaluator is reported as stopped by
// that limit, not as one that uses functions computed only on opening.
TEST_F(XlsxBuild, FormulasStoppedByALimitSaySo) {
  // 600 levels pass the limit of 500, while the 200 of the next formula stay within it and must
  // still be computed.
  std::string deep = "=" + std::string(600, '(') + "1" + std::string(600, ')');
  std::string fine = "=" + std::string(200, '(') + "2" + std::string(200, ')');
  // A formula that reads a stopped one shares its cause: B1 and B2 follow from A1, C2 from C1, and
  // D2 from the unknown function in D1. E1:E100001 is 100001 cells, one more than the limit. E1
  // and E2 depend on none of these and are computed as 2 and 6.
  json args = one_sheet({{"rows",
                          {{deep, "=A1+1", "=SUM(E1:E100001)", "=NOSUCH(1)", fine},
                           {1, "=B1*2", "=C1", "=D1", "=E1*3"}}}});
  EXPECT_EQ(build(args, out),
            "sheet \"Sheet1\" (2 rows × 5 columns, 9 formulas).\n"
            "Computed values (quote these, not your own arithmetic): E1 = 2, E2 = 6.\n"
            "2 formulas use functions calculated only when the file is opened in Excel or LibreOffice.\n"
            "3 formulas were stopped by the formula evaluator's limit on nesting (500 levels within one formula) "
            "and are calculated only when the file is opened in Excel or LibreOffice: A1, B1, B2.\n"
            "2 formulas were stopped by the formula evaluator's limit on range size (100000 cells in one range) "
            "and are calculated only when the file is opened in Excel or LibreOffice: C1, C2.");
}

// The numbers libxlsxwriter formats itself (cell values, widths, font
// sizes) and ours (the summary) keep a full stop under a locale with a
// decimal comma, as GTK sets it for a German user.
TEST_F(XlsxBuild, NumbersUnderAGermanLocale) {
  // The destructor puts the locale back on each way out, including the early returns of the skip
  // and the assertion. The name is copied into a string because the text setlocale returns may be
  // overwritten by the next call.
  struct Restore {
    std::string saved = std::setlocale(LC_ALL, nullptr);
    ~Restore() { std::setlocale(LC_ALL, saved.c_str()); }
  } restore;
  // A failed setlocale returns null and changes nothing, so a machine without this locale skips
  // the test.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5");  // the locale is really in force

  // B1 is 1234.5 × 2 = 2469 and B2 adds both to 3703.5, each with the column's currency format.
  // The constant in D1 needs 17 digits. C2 is about 1.2345E-22, which the summary shows as 0 while
  // the file keeps its digits. The width 12.5 and size 10.5 bring fractions into the other numbers
  // written.
  json args = one_sheet({{"columns", {{{"width", 12.5}}, {{"format", "currency"}}}},
                         {"rows",
                          {{1234.5, "=A1*2", {{"formula", "A1/3"}, {"size", 10.5}}, 0.1 + 0.2},
                           {2469, "=SUM(A1:A2)", "=A1/1E25", "=CONCAT(\"x\",A1)"}}},
                         {"charts", {{{"series", {{{"values", "A1:A2"}}}}}}}});
  EXPECT_EQ(build(args, out),
            "sheet \"Sheet1\" (2 rows × 4 columns, 5 formulas, 1 chart).\n"
            "Computed values (quote these, not your own arithmetic): B1 = $2,469.00, C1 = 411.5, "
            "B2 = $3,703.50, C2 = 0, D2 = x1234.5.");
  std::string sheet = part(out, "xl/worksheets/sheet1.xml");
  // The stored width includes 5 pixels of padding at 7 pixels a character: 12.5 is 88 pixels, 93
  // with padding, and 93/7 cut to a 256th is 13.28515625.
  for (const char* want : {"<v>1234.5</v>", "<v>2469</v>", "<v>411.5</v>", "<v>0.30000000000000004</v>",
                           "<v>0.00000000000000000000012344999999999998</v>", "width=\"13.28515625\""})
    EXPECT_NE(sheet.find(want), std::string::npos) << want << "\n" << sheet;
  EXPECT_NE(part(out, "xl/styles.xml").find("<sz val=\"10.5\"/>"), std::string::npos);
  // No number of any part is written with a decimal comma.
  for (const auto& [name, bytes] : entries(out)) {
    // Looks for a comma between two digits in every entry, so the request itself must not contain
    // one. The bounds keep both neighbours inside the text, and the cast is there because isdigit
    // is undefined for negative char values.
    for (std::size_t i = 1; i + 1 < bytes.size(); ++i)
      if (bytes[i] == ',' && std::isdigit(static_cast<unsigned char>(bytes[i - 1])) &&
          std::isdigit(static_cast<unsigned char>(bytes[i + 1])))
        ADD_FAILURE() << name << ": " << bytes.substr(i < 20 ? 0 : i - 20, 40);
    EXPECT_EQ(std::string_view(bytes).find("1,5"), std::string_view::npos) << name;
  }
  // The process's own locale is back after the call.
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5");
}

// The rows pass through in pieces of any size; only the <v> of the cells
// given is replaced, once each.
TEST(XlsxRows, ReplacesTheValuesOfTheCellsGiven) {
  // C1 holds an escaped text that looks like the start of cell D1 and must not be taken for it. D1
  // itself is blank and closes at once, and A2 has the same value as A1 but is not among the cells
  // given.
  const std::string rows =
      "<row r=\"1\" spans=\"1:4\"><c r=\"A1\"><v>0.3</v></c><c r=\"B1\" s=\"1\"><f>A1*2</f><v>1E+21</v></c>"
      "<c r=\"C1\" t=\"inlineStr\"><is><t>&lt;c r=\"D1\"&gt;</t></is></c><c r=\"D1\" s=\"2\"/>"
      "<c r=\"E1\"><v>5</v></c></row><row r=\"2\"><c r=\"A2\"><v>0.3</v></c></row>";
  const std::string want =
      "<row r=\"1\" spans=\"1:4\"><c r=\"A1\"><v>0.30000000000000004</v></c><c r=\"B1\" s=\"1\"><f>A1*2</f>"
      "<v>1000000000000000000000</v></c><c r=\"C1\" t=\"inlineStr\"><is><t>&lt;c r=\"D1\"&gt;</t></is></c>"
      "<c r=\"D1\" s=\"2\"/><c r=\"E1\"><v>1.25</v></c></row><row r=\"2\"><c r=\"A2\"><v>0.3</v></c></row>";
  // Small pieces cut tags, cell names and values at many different places; the last size passes
  // everything in one call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{7}, rows.size()}) {
    // The filter carries its position from one call to the next, so each piece size starts with a
    // new object and its own set of values.
    ExactRows exact;
    exact.set("A1", "0.30000000000000004");
    exact.set("B1", "1000000000000000000000");
    // If the pending "9" were kept for the next <v>, it would land in E1.
    exact.set("D1", "9");  // a blank cell has no value: nothing happens
    exact.set("E1", "1.25");
    std::string got;
    // substr shortens the last piece to what is left. Nothing is called after the loop, so the
    // comparison also shows that no text is held back at the end.
    for (std::size_t at = 0; at < rows.size(); at += piece) got += exact.filter(std::string_view(rows).substr(at, piece));
    EXPECT_EQ(got, want) << piece;
  }
}

// The rewrite changes docProps/app.xml only: every other entry keeps its
// bytes and its place.
TEST_F(XlsxBuild, PackageRewrite) {
  fs::path plain = dir.path() / "plain.xlsx";
  // Written with libxlsxwriter directly and not through build, so app.xml still has the library's
  // own application name for the rewrite to change.
  lxw_workbook* wb = workbook_new(plain.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  worksheet_write_number(ws, 0, 0, 0.1 + 0.2, nullptr);
  worksheet_write_string(ws, 1, 0, "text", nullptr);
  // Closing writes the file and frees the workbook; neither it nor the worksheet may be used
  // afterwards.
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  std::ifstream in(plain, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  fs::path rewritten = dir.path() / "rewritten.xlsx";
  // The temporary stream closes with the statement, so the file is complete before entries reads
  // it.
  std::ofstream(rewritten, std::ios::binary) << rewrite_package(bytes.str());

  auto before = entries(plain);
  auto after = entries(rewritten);
  // Stops the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    // Comparing names at the same index checks the order of the entries too.
    EXPECT_EQ(before[i].first, after[i].first);
    if (before[i].first == "docProps/app.xml") {
      EXPECT_NE(before[i].second.find("<Application>Microsoft Excel</Application>"), std::string::npos);
      EXPECT_NE(after[i].second.find("<Application>Halvane</Application>"), std::string::npos);
      EXPECT_EQ(after[i].second.find("Microsoft Excel"), std::string::npos);
    } else {
      EXPECT_EQ(before[i].second, after[i].second) << before[i].first;
    }
  }
  // Input that is no zip archive raises an Error and is not passed through unchanged.
  EXPECT_THROW(rewrite_package("not a zip archive at all, just text"), Error);
}

}  // namespace
}  // namespace halvane::office::xlsx
