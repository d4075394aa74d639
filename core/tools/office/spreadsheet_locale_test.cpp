// A workbook written through create_spreadsheet while the process runs under
// a German locale, read back by LibreOffice, openpyxl and our own reader:
// every number is the one asked for, with nothing cut at a decimal comma,
// and the tool's summary reads as it does in the C locale.
#include <gtest/gtest.h>

#include "testing/locale.hpp"
#include "testing/tools/office/consumer_support.hpp"
#include "tools/office/office_tools.hpp"
#include "tools/office/read.hpp"

namespace halvane::office {
namespace {

using namespace halvane::office::consumers;
using nlohmann::json;

const char* book = R"js({"path": "numbers", "sheets": [{"name": "Sums",
  "columns": [{"width": 10.7}, {"format": "currency"}],
  "rows": [["Amount", 1234.5, "=B1*2", "=B1/3", 0.0001],
           ["Share", {"value": 0.25, "format": "percent"}, "=ROUND(B1/7,2)", 1e21, -2.5e-7]]}]})js";

tools::ToolResult write_book(const fs::path& ws) {
  return OfficeTools::create(ws)->run("create_spreadsheet", json::parse(book));
}

// libxlsxwriter formats its numbers with "%.16G" in the calling thread's
// locale: a workbook written inside a process that runs in German reads back
// as one written in C.
TEST(GermanLocaleSpreadsheet, NumbersReadBackUnchanged) {
  TempDir dir("xlsx-de");
  const fs::path plain_ws = fs::weakly_canonical(dir / "c");
  const fs::path german_ws = fs::weakly_canonical(dir / "de");
  const tools::ToolResult plain = write_book(plain_ws);
  ASSERT_FALSE(plain.is_error) << plain.text;
  tools::ToolResult german_result;
  {
    halvane::testing::GermanLocale german;
    ASSERT_TRUE(german.active());
    german_result = write_book(german_ws);
    ASSERT_FALSE(german_result.is_error) << german_result.text;
    EXPECT_EQ(german_result.text, plain.text);
    EXPECT_EQ(read::extract_text(german_ws / "numbers.xlsx"), read::extract_text(plain_ws / "numbers.xlsx"));
  }
  const fs::path file = german_ws / "numbers.xlsx";
  EXPECT_EQ(read::extract_text(file),
            "=== Sheet \"Sums\" (2 rows \xC3\x97 5 columns) ===\n"
            "A1: Amount | B1: 1234.5 | C1: =B1*2 | D1: =B1/3 | E1: 0.0001\n"
            "A2: Share | B2: 0.25 | C2: =ROUND(B1/7,2) | D2: 1000000000000000000000 | E2: -0.00000025");

  const std::string script =
      "import json, sys, openpyxl\n"
      "ws = openpyxl.load_workbook(sys.argv[1])['Sums']\n"
      "print(json.dumps({'values': [[c.value for c in row] for row in ws.iter_rows()],\n"
      "                  'width': ws.column_dimensions['A'].width}))\n";
  json seen = json::parse(run(python3() + " -c " + quote(script) + " " + quote(file.string())));
  EXPECT_EQ(seen["values"], json::parse(R"js([["Amount", 1234.5, "=B1*2", "=B1/3", 0.0001],
                                              ["Share", 0.25, "=ROUND(B1/7,2)", 1e21, -2.5e-7]])js"));
  EXPECT_GT(seen["width"].get<double>(), 10.0);

  // LibreOffice recalculates the formulas from the stored numbers; the
  // export's language is English, so its own decimal separator is a full stop.
  fs::path out =
      convert(dir, "csv:Text - txt - csv (StarCalc):44,34,76,1,,1033,false,true,false,false,false,-1", {file});
  EXPECT_EQ(consumers::read(out / "numbers-Sums.csv"),
            "Amount,1234.5,2469,411.5,0.0001\n"
            "Share,25%,176.36,1E+021,-0.00000025\n");  // as LibreOffice shows them
}

}  // namespace
}  // namespace halvane::office
