// Workbooks opened by real readers: LibreOffice loads each one (it
// recalculates workbooks from other applications) and exports every sheet
// as CSV, whose values must match what the writer computed; openpyxl reads
// back styles, merges, tables, validation, freeze panes, names and charts.
// A machine without them fails these tests rather than skipping them.
#include <gtest/gtest.h>

#include <clocale>

#include "testing/tools/office/consumer_support.hpp"
#include "tools/office/xlsx.hpp"

namespace halvane::office::xlsx {
namespace {

using namespace halvane::office::consumers;
using nlohmann::json;

// Every sheet of each workbook as "<stem>-<sheet>.csv", raw values.
fs::path to_csv(const TempDir& dir, const std::vector<fs::path>& books) {
  return convert(dir, "csv:Text - txt - csv (StarCalc):44,34,76,1,,1033,false,true,false,false,false,-1", books);
}

json read_back(const std::vector<fs::path>& books) {
  std::string cmd = python3() + " " + quote(testdata + "read_xlsx.py");
  for (const auto& b : books) cmd += " " + quote(b.string());
  return json::parse(run(cmd));
}

// The calculations of a small budget over two sheets, with every kind of
// cell, and the features that change how LibreOffice lays the sheet out.
json budget() {
  return json::parse(R"js({"sheets": [
    {"name": "Data", "table": true,
     "columns": [{}, {"format": "currency"}, {"format": "integer"}],
     "rows": [["Item", "Cost", "Units", "Total", "Note"],
              ["Pens", 1.25, 40, "=B2*C2", {"link": "https://example.com/pens", "value": "shop"}],
              ["Paper", 4.5, 12, {"formula": "B3*C3"}, true],
              ["Ink", 0.1, 3, "=B4+0.2", "=IF(D4>1,\"big\",\"small\")"],
              ["Sum", "=SUM(B2:B4)", "=SUM(C2:C4)", "=SUM(D2:D4)", "=D5/0"]],
     "dropdowns": [{"range": "E2:E4", "options": ["shop", "online"]}],
     "charts": [{"type": "bar", "title": "Totals", "categories": "A2:A4",
                 "series": [{"name": "D1", "values": "D2:D4"}]}]},
    {"name": "Summary", "start": "B2", "freeze": "B3", "merge": ["B2:C2"],
     "rows": [[{"value": "Budget", "bold": true, "size": 14}],
              ["Total", "=Data!D5"],
              ["Share", {"formula": "Data!D2/Data!D5", "format": "percent"}],
              ["Label", "=CONCAT(\"n=\",Data!C5)"],
              ["Rounded", "=ROUND(Data!D4,2)"],
              ["Flag", "=AND(Data!E3,Data!D2>10)"]]}
  ]})js");
}

// The budget written, and its values as LibreOffice reads them. Streamed:
// without the table and the merge, so that its rows are written as they
// come (constant-memory mode) rather than held.
void check_budget(const TempDir& dir, bool streamed = false) {
  fs::path book = dir / "budget.xlsx";
  json args = budget();
  if (streamed) {
    args["sheets"][0].erase("table");
    args["sheets"][0]["header"] = true;
    args["sheets"][1].erase("merge");
  }
  std::string summary = build(args, book);
  EXPECT_EQ(summary,
            "sheet \"Data\" (5 rows × 5 columns, 8 formulas, 1 chart); sheet \"Summary\" (6 rows × 2 columns, "
            "5 formulas).\n"
            "Formula errors to fix: Data!E5 =D5/0 → #DIV/0!.\n"
            "Computed values (quote these, not your own arithmetic): Data!D2 = 50, Data!D3 = 54, Data!D4 = "
            "0.3, Data!E4 = small, Data!B5 = $5.85, Data!C5 = 55, Data!D5 = 104.3, Summary!C3 = "
            "104.3, Summary!C4 = 47.9%, Summary!C5 = n=55, Summary!C6 = 0.3, Summary!C7 = TRUE.");
  fs::path out = to_csv(dir, {book});
  EXPECT_EQ(read(out / "budget-Data.csv"),
            "Item,Cost,Units,Total,Note\n"
            "Pens,1.25,40,50,shop\n"
            "Paper,4.5,12,54,TRUE\n"
            "Ink,0.1,3,0.3,small\n"
            "Sum,5.85,55,104.3,#DIV/0!\n");
  EXPECT_EQ(read(out / "budget-Summary.csv"),
            ",,\n"
            ",Budget,\n"
            ",Total,104.3\n"
            ",Share,47.9386385426654%\n"  // LibreOffice keeps the percent sign
            ",Label,n=55\n"
            ",Rounded,0.3\n"
            ",Flag,TRUE\n");
}

TEST(XlsxLibreOffice, ValuesMatchTheComputedOnes) {
  TempDir dir("xlsx-lo");
  check_budget(dir);
  TempDir streamed("xlsx-lo-streamed");
  check_budget(streamed, true);
}

// Written in a process whose locale has a decimal comma (as GTK sets it for
// a German user), the workbook reads back with the same values.
TEST(XlsxLibreOffice, ValuesHoldUnderAGermanLocale) {
  struct Restore {
    std::string saved = std::setlocale(LC_ALL, nullptr);
    ~Restore() { std::setlocale(LC_ALL, saved.c_str()); }
  } restore;
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed";
  TempDir dir("xlsx-lo-de");
  check_budget(dir);
  TempDir streamed("xlsx-lo-de-streamed");
  check_budget(streamed, true);
}

// Every chart type, a filtered header off A1, merges and cached results of every kind
// (booleans, errors, a cycle, texts, numbers needing 17 digits): the file
// loads and shows the values.
TEST(XlsxLibreOffice, LoadsEveryFeature) {
  TempDir dir("xlsx-lo-features");
  json charts = json::array();
  for (const char* type : {"column", "bar", "line", "pie", "doughnut", "area", "scatter", "column_stacked",
                           "bar_stacked", "radar"})
    charts.push_back({{"type", type}, {"title", type}, {"x_title", "x"}, {"y_title", "y"},
                      {"categories", "B3:B4"}, {"series", {{{"name", "C2"}, {"values", "C3:C4"}}}}});
  json args = json::parse(R"js({"sheets": [{"name": "Feature's: list", "start": "B2", "header": true,
    "merge": ["B7:D7"],
    "rows": [["Name", "Value", "Check"],
             ["a", 0.1, "=C3+0.2"],
             ["b", 2, "=C4=2"],
             ["c", "=C5", "=1/0"],
             [null, null, null],
             ["merged title"]]}]})js");
  args["sheets"][0]["charts"] = charts;
  fs::path book = dir / "features.xlsx";
  std::string summary = build(args, book);
  EXPECT_NE(summary.find("Formula errors to fix: C5 =C5 → #CYCLE!; D5 =1/0 → #DIV/0!."), std::string::npos)
      << summary;
  fs::path out = to_csv(dir, {book});
  // LibreOffice recalculates on load; its own cycle error is Err:522.
  EXPECT_EQ(read(out / "features-Feature's list.csv"),
            ",,,\n"
            ",Name,Value,Check\n"
            ",a,0.1,0.3\n"
            ",b,2,TRUE\n"
            ",c,Err:522,#DIV/0!\n"
            ",,,\n"
            ",merged title,,\n");
  json got = read_back({book})[book.string()]["detail"]["Feature's list"];
  EXPECT_EQ(got["charts"].size(), 10u);
  EXPECT_EQ(got["merged"], json::array({"B7:D7"}));
  EXPECT_EQ(got["filter"], "B2:D7");
}

TEST(XlsxOpenpyxl, ReadsTheFeaturesBack) {
  TempDir dir("xlsx-openpyxl");
  fs::path book = dir / "budget.xlsx";
  build(budget(), book);
  json got = read_back({book})[book.string()];
  EXPECT_EQ(got["sheets"], json::array({"Data", "Summary"}));
  const json& data = got["detail"]["Data"];
  EXPECT_EQ(data["tables"]["Table1"]["ref"], "A1:E5");
  EXPECT_EQ(data["tables"]["Table1"]["headers"], json::array({"Item", "Cost", "Units", "Total", "Note"}));
  EXPECT_EQ(data["freeze"], "A2");
  ASSERT_EQ(data["validations"].size(), 1u);
  EXPECT_EQ(data["validations"][0]["sqref"], "E2:E4");
  EXPECT_EQ(data["validations"][0]["formula1"], "\"shop,online\"");
  ASSERT_EQ(data["charts"].size(), 1u);
  EXPECT_EQ(data["charts"][0]["type"], "BarChart");
  EXPECT_EQ(data["charts"][0]["col"], 6);  // G: one empty column beside the data
  EXPECT_EQ(data["charts"][0]["row"], 0);
  const json& header = data["cells"]["A1"];
  EXPECT_TRUE(header["bold"]);
  EXPECT_EQ(header["fill"], "EEF1F6");
  EXPECT_EQ(header["border"], "thin");
  EXPECT_EQ(data["cells"]["B1"]["format"], "General");  // no column format on the header
  EXPECT_EQ(data["cells"]["B2"]["format"], "$#,##0.00");
  EXPECT_EQ(data["cells"]["C2"]["format"], "#,##0");
  EXPECT_EQ(data["cells"]["E2"]["link"], "https://example.com/pens");
  EXPECT_EQ(data["cells"]["E2"]["value"], "shop");
  EXPECT_EQ(data["cells"]["D2"]["value"], "=B2*C2");

  const json& summary = got["detail"]["Summary"];
  EXPECT_EQ(summary["merged"], json::array({"B2:C2"}));
  EXPECT_EQ(summary["freeze"], "B3");
  EXPECT_TRUE(summary["cells"]["B2"]["bold"]);
  EXPECT_EQ(summary["cells"]["B2"]["size"], 14);
  EXPECT_EQ(summary["cells"]["C4"]["format"], "0.0%");
  EXPECT_EQ(summary["cells"]["C5"]["value"], "=_xlfn.CONCAT(\"n=\",Data!C5)");
}

TEST(XlsxOpenpyxl, StylesLayersAndFilters) {
  TempDir dir("xlsx-styles");
  fs::path book = dir / "styles.xlsx";
  build(json::parse(R"js({"sheets": [{"header": true,
    "columns": [{"format": "integer"}, {"width": 30}],
    "rows": [["n", "label"],
             [{"value": 1234.5, "format": "percent"}, {"value": "a", "fill": "#1f4e79", "color": "FFFFFF",
                                                      "align": "center", "wrap": true, "italic": true}],
             [{"value": 2, "bold": "yes", "fill": "#ff0000"}, {"value": "b", "align": "Center", "fill": "navy"}],
             [3, {"value": "c", "bold": true}]],
    "formats": [{"range": "A2", "format": "decimal"}, {"range": "B4", "bold": false, "border": true}]}]})js"),
        book);
  json got = read_back({book})[book.string()]["detail"]["Sheet1"];
  const json& c = got["cells"];
  EXPECT_EQ(c["A2"]["format"], "#,##0.00");  // the range wins over the cell and the column
  // A faulty style key drops the cell's own style (the column's format stays)...
  EXPECT_EQ(c["A3"]["format"], "#,##0");
  EXPECT_EQ(c["A3"]["fill"], nullptr);
  EXPECT_EQ(c["A3"]["value"], 2);            // ...but keeps its value
  EXPECT_EQ(c["A4"]["format"], "#,##0");
  EXPECT_EQ(c["B2"]["fill"], "1F4E79");
  EXPECT_EQ(c["B2"]["color"], "FFFFFF");
  EXPECT_EQ(c["B2"]["align"], "center");
  EXPECT_TRUE(c["B2"]["wrap"]);
  EXPECT_TRUE(c["B2"]["italic"]);
  EXPECT_EQ(c["B3"]["align"], nullptr);
  EXPECT_EQ(c["B3"]["fill"], nullptr);
  EXPECT_FALSE(c["B4"]["bold"]);
  EXPECT_EQ(c["B4"]["border"], "thin");
  EXPECT_EQ(got["filter"], "A1:B4");
  EXPECT_EQ(got["freeze"], "A2");
  EXPECT_NEAR(got["widths"]["B"].get<double>(), 30.71, 0.01);
}

}  // namespace
}  // namespace halvane::office::xlsx
