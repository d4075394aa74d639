// The spreadsheet request as the reader takes it: every error text from one
// table, and the content and style each cell form gives.
#include <gtest/gtest.h>

#include "tools/office/records.hpp"
#include "tools/office/xlsx_records.hpp"
#include "util/error.hpp"

namespace halvane::office::xlsx {
namespace {

using nlohmann::json;

// Turns a read into one comparable string: the error text when read_spec throws, or "(read)" when
// it succeeds. A case that should fail but reads therefore shows up as a plain text mismatch. The
// Spec is dropped at once, so its borrowed rows never outlive `args`.
std::string failure(const json& args) {
  try {
    read_spec(args);
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "(read)";
}

// Wraps one sheet in a complete request. The explicit json::array keeps the list an array whatever
// the sheet looks like.
json sheet(json s) { return json{{"sheets", json::array({std::move(s)})}}; }

// Each request is read through failure() and compared with the fixed prefix plus the cause. The
// table covers wrong types, absent fields and arrays of the wrong length.
TEST(XlsxRecords, ErrorTexts) {
  const std::string pre = "invalid spreadsheet: expected `sheets`: ";
  struct Case {
    json args;
    std::string text;
  };
  // Braces follow the JSON library's rule: a list of pairs that each start with a string becomes
  // an object, and other lists become arrays. json::array is spelled out where that rule would
  // give the wrong form, as for the range format `["A1", true]`. Where a case holds two faults,
  // its text pins which one is reported: with range 5 and bold "yes" it is the range.
  const Case cases[] = {
      {{{"path", "a.xlsx"}}, "missing field `sheets`"},
      {{{"sheets", json::object()}}, "invalid type: map, expected a sequence"},
      {{{"sheets", nullptr}}, "invalid type: null, expected a sequence"},
      {{{"sheets", {"Data"}}}, "invalid type: string \"Data\", expected struct SheetSpec"},
      {json::array(), "invalid type: sequence, expected struct Spec"},
      {sheet({{"header", nullptr}}), "invalid type: null, expected a boolean"},
      {sheet({{"rows", {{1}, "x"}}}), "invalid type: string \"x\", expected a sequence"},
      {sheet({{"charts", 1}, {"rows", 2}}), "invalid type: integer `1`, expected a sequence"},
      {sheet({{"formats", {{{"bold", true}}}}}), "missing field `range`"},
      {sheet({{"formats", {{{"range", "B2:D20"}, {"bold", "yes"}}}}}),
       "invalid type: string \"yes\", expected a boolean"},
      {sheet({{"formats", {{{"range", 5}, {"bold", "yes"}}}}}), "invalid type: integer `5`, expected a string"},
      {sheet({{"formats", json::array({json::array({"A1", true})})}}), "invalid type: sequence, expected struct RangeFormat"},
      {sheet({{"dropdowns", {{{"options", {"Yes", "No"}}}}}}), "missing field `range`"},
      {sheet({{"dropdowns", {json::object()}}}), "missing field `range`"},
      {sheet({{"dropdowns", {{{"range", "A2:A13"}}}}}), "missing field `options`"},
      {sheet({{"dropdowns", {{{"range", "A2"}, {"options", {1, 2}}}}}}),
       "invalid type: integer `1`, expected a string"},
      {sheet({{"dropdowns", {{"A2:A13"}}}}), "invalid length 1, expected struct Dropdown with 2 elements"},
      {sheet({{"columns", {nullptr}}}), "invalid type: null, expected struct ColumnSpec"},
      {sheet({{"columns", {{{"width", "20"}}}}}), "invalid type: string \"20\", expected f64"},
      {sheet({{"columns", {{1, "a", 3}}}}), "invalid length 3, expected fewer elements in array"},
      {sheet({{"charts", {{{"series", nullptr}}}}}), "invalid type: null, expected a sequence"},
      {sheet({{"charts", {{{"series", {true}}}}}}), "invalid type: boolean `true`, expected struct SeriesSpec"},
      {sheet({{"charts", {{{"title", 1.5}}}}}), "invalid type: floating point `1.5`, expected a string"},
      {sheet({{"merge", {-3}}}), "invalid type: integer `-3`, expected a string"},
      {sheet({{"name", "a\"\n"}, {"table", "x\\"}}), "invalid type: string \"x\\\\\", expected a boolean"},
      {sheet({{"formats", {{{"range", "A1"}, {"size", "12"}}}}}), "invalid type: string \"12\", expected f64"},
  };
  // EXPECT_EQ does not stop the loop, so one run lists every failing case, each with its request
  // printed.
  for (const Case& c : cases) EXPECT_EQ(failure(c.args), pre + c.text) << c.args.dump();

  // The first faulty sheet decides, whichever sheet it is.
  json two = {{"sheets", {json::object(), {{"rows", 1}}}}};
  EXPECT_EQ(failure(two), pre + "invalid type: integer `1`, expected a sequence");
  // Rows are taken from the arguments in place, and checked as the rest:
  // in a sheet given as an array, before the fields after them, and a cell
  // nested past the reader's limit fails as the whole request does.
  EXPECT_EQ(failure(json::parse(R"({"sheets": [["Data", [[1], 2]]]})")), pre + "invalid type: integer `2`, expected a sequence");
  EXPECT_EQ(failure(sheet({{"rows", {{1}, "x"}}, {"start", 5}})),
            pre + "invalid type: string \"x\", expected a sequence");
  // Five containers surround the cell: the request, the `sheets` array, the sheet, its rows and
  // the row. With 123 levels that makes 128 nested containers, which still read; with 124 it makes
  // 129, which fail.
  for (int levels : {122, 123, 124}) {
    json cell = 1;
    for (int i = 0; i < levels; ++i) cell = json::array({cell});
    const json args = sheet({{"rows", {{2, cell}}}});
    bool whole_fails = false;
    try {
      // Converting the whole request is the yardstick: taking rows in place must fail at exactly
      // the same depth.
      record::from_json(args);
    } catch (const record::Failure&) {
      whole_fails = true;
    }
    EXPECT_EQ(whole_fails, levels == 124);
    EXPECT_EQ(failure(args), whole_fails ? pre + "recursion limit exceeded" : "(read)") << levels;
  }
}

// Records may be arrays, with fields taken by position, as well as objects. The first sheet is
// `["Data", [[1, 2]]]`, so its name comes first and its rows second.
TEST(XlsxRecords, ReadsForms) {
  // The rows stay in the arguments, which outlive the records.
  const json args = json::parse(R"({"path": "x", "sheets": [
      ["Data", [[1, 2]]],
      {"Rows": [[1]], "name": null},
      {"columns": [[12, "0.0%"], [], [20]],
       "dropdowns": [["A2:A13", ["Yes", "No"]]],
       "charts": [{}, ["pie", "T", null, [["B1"]]]]}]})");
  Spec s = read_spec(args);
  ASSERT_EQ(s.sheets.size(), 3u);
  EXPECT_EQ(s.sheets[0].name, "Data");
  ASSERT_EQ(s.sheets[0].rows.size(), 1u);
  EXPECT_EQ(s.sheets[0].rows[0].size(), 2u);
  EXPECT_FALSE(s.sheets[1].name);
  // The key is spelled "Rows", which does not match `rows`, so it is passed over without an error
  // and the sheet keeps its default, empty rows.
  EXPECT_TRUE(s.sheets[1].rows.empty());
  const SheetSpec& third = s.sheets[2];
  EXPECT_EQ(third.columns[0].width, 12);
  EXPECT_EQ(third.columns[0].format, "0.0%");
  // An empty array is a valid column: both of its fields are optional and stay unset.
  EXPECT_FALSE(third.columns[1].width);
  EXPECT_EQ(third.columns[2].width, 20);
  EXPECT_EQ(third.dropdowns[0].options, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_FALSE(third.charts[0].type);
  EXPECT_TRUE(third.charts[0].series.empty());
  EXPECT_EQ(third.charts[1].type, "pie");
  // A one-element series array fills the name, not the values, which stay an empty string. A
  // drop-down array cut short is refused instead, as the error table shows.
  EXPECT_EQ(third.charts[1].series[0].name, "B1");
  EXPECT_EQ(third.charts[1].series[0].values, "");
  const json none = {{"sheets", json::array()}};
  EXPECT_TRUE(read_spec(none).sheets.empty());
}

// Goes through the record::Node overload. The node is a temporary, which is fine because Content
// owns its strings.
Content content_of(const json& cell) {
  return read_content(record::from_json(cell));
}

TEST(XlsxRecords, CellContents) {
  using K = Content::Kind;
  struct Case {
    json cell;
    K kind;
    std::string text;
    std::string shown = "";
  };
  // A string is a formula only when "=" comes first and something follows it, so "=" and " =1"
  // stay text, and "42" is not turned into a number. In an object, a string `formula` wins over
  // `value` and gains a missing "=". A `formula` or `link` of another type is ignored and `value`
  // decides.
  const Case cases[] = {
      {"=SUM(B2:B9)", K::formula, "=SUM(B2:B9)"},
      {"=", K::text, "="},
      {"42", K::text, "42"},
      {" =1", K::text, " =1"},
      {nullptr, K::none, ""},
      {json::array({1, "a"}), K::text, "[1,\"a\"]"},
      {{{"formula", "B2*C2"}}, K::formula, "=B2*C2"},
      {{{"formula", "=B2*C2"}, {"value", 7}}, K::formula, "=B2*C2"},
      {{{"formula", ""}}, K::formula, "="},
      {{{"formula", 5}, {"value", "x"}}, K::text, "x"},
      {{{"link", "https://a.example"}}, K::link, "https://a.example", "https://a.example"},
      {{{"link", "https://a.example"}, {"value", 3}}, K::link, "https://a.example", "3"},
      {{{"link", "https://a.example"}, {"value", nullptr}}, K::link, "https://a.example", "null"},
      {{{"link", 1}, {"value", "t"}}, K::text, "t"},
      {{{"value", {{"a", 1}}}}, K::text, "{\"a\":1}"},
      {{{"bold", true}}, K::none, ""},
  };
  for (const Case& c : cases) {
    Content got = content_of(c.cell);
    EXPECT_EQ(got.kind, c.kind) << c.cell.dump();
    EXPECT_EQ(got.text, c.text) << c.cell.dump();
    EXPECT_EQ(got.shown, c.shown) << c.cell.dump();
  }
  EXPECT_EQ(content_of(42).number, 42);
  EXPECT_EQ(content_of(true).kind, K::boolean);
  // The unusable formula is skipped and the number in `value` is read.
  EXPECT_EQ(content_of({{"formula", 5}, {"value", 2}}).number, 2);
}

TEST(XlsxRecords, CellStyles) {
  auto style = [](const json& cell) { return read_cell_style(record::from_json(cell)); };
  // One wrongly typed key discards the whole style: the valid bold is lost along with the italic
  // given as 1.
  EXPECT_FALSE(style({{"value", "x"}, {"bold", true}, {"italic", 1}}));
  EXPECT_FALSE(style({{"size", "12"}, {"fill", "#ffffff"}}));
  // Null counts as unset, and a key that is no style key does no harm.
  auto s = style({{"bold", false}, {"size", 11}, {"fill", nullptr}, {"other", "x"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bold, false);
  EXPECT_EQ(s->size, 11);
  EXPECT_FALSE(s->fill);
  // A bold of false is a setting, so the style is not empty.
  EXPECT_FALSE(s->empty());

  // Tests the layering: a set false replaces true, an empty top changes nothing, and fields the
  // top leaves unset survive from the base.
  Style base{.format = "0.0", .bold = true, .border = true};
  EXPECT_EQ(base.over(Style{.bold = false}).bold, false);
  EXPECT_EQ(base.over(Style{}).bold, true);
  Style filled = base.over(Style{.fill = "#000000"});
  EXPECT_EQ(filled.format, "0.0");
  EXPECT_EQ(filled.border, true);
  EXPECT_EQ(filled.fill, "#000000");
  EXPECT_TRUE(Style{}.empty());
}

TEST(XlsxRecords, Quoted) {
  EXPECT_EQ(records::quoted("A1:"), "\"A1:\"");
  // Quotes and backslashes gain a backslash, and the line break becomes the two characters \n, so
  // a quoted text stays on one line in an error message.
  EXPECT_EQ(records::quoted("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  EXPECT_EQ(records::quoted(""), "\"\"");
}

}  // namespace
}  // namespace halvane::office::xlsx
