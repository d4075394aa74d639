/*
 * Checks the readers of cells, ranges and colours against tables of inputs, where nullopt marks
 * text that must be refused. The table loops print the input beside a failure. Column names are
 * also checked by feeding them back through parse_cell.
 */
#include "tools/office/cells.hpp"

#include <gtest/gtest.h>

namespace halvane::office {
namespace {

TEST(ParseCell, ReadsOrRefusesReferences) {
  struct Case {
    const char* text;
    std::optional<CellRef> want;
  };
  // Limits are tried from both sides: XFD is read and XFE refused, row 4294967295 is read and
  // 4294967296 refused. "A 1" fails because only outer white space is trimmed.
  const Case cases[] = {
      {"a1", CellRef{0, 0}},
      {"C7", CellRef{6, 2}},
      {" $XFD$1048576 ", CellRef{1048575, 16383}},
      {"$B$3", CellRef{2, 1}},
      {"A01", CellRef{0, 0}},
      {"AB12", CellRef{11, 27}},
      {"\u00a0\u3000D4\u2003", CellRef{3, 3}},  // Unicode white space trims
      {"A4294967295", CellRef{4294967294u, 0}},
      {"XFE1", std::nullopt},
      {"ABCD1", std::nullopt},
      {"A0", std::nullopt},
      {"1A", std::nullopt},
      {"A", std::nullopt},
      {"A1B", std::nullopt},
      {"A 1", std::nullopt},
      {"A4294967296", std::nullopt},
      {"", std::nullopt},
      {"\u00e91", std::nullopt},
      {"A-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cell(c.text), c.want) << c.text;
}

TEST(ParseRange, NormalisesCornersAndRefusesBadParts) {
  struct Case {
    const char* text;
    std::optional<Range> want;
  };
  // In "A1:B2:C3" the second part is "B2:C3", which parse_cell refuses at the colon; "B2:" leaves
  // an empty second part.
  const Case cases[] = {
      {"B2", Range{1, 1, 1, 1}},
      {"A1:C5", Range{0, 0, 4, 2}},
      {"C5:A1", Range{0, 0, 4, 2}},
      {"C1:A5", Range{0, 0, 4, 2}},
      {" A1 : $C$5 ", Range{0, 0, 4, 2}},
      {"B2:", std::nullopt},
      {":B2", std::nullopt},
      {"A1:B2:C3", std::nullopt},
      {"A1:XFE2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_range(c.text), c.want) << c.text;
}

TEST(ColName, NamesColumnsAndInvertsParseCell) {
  EXPECT_EQ(col_name(0), "A");
  EXPECT_EQ(col_name(25), "Z");
  EXPECT_EQ(col_name(26), "AA");
  EXPECT_EQ(col_name(701), "ZZ");
  EXPECT_EQ(col_name(702), "AAA");
  EXPECT_EQ(col_name(16383), "XFD");
  // Goes through every column parse_cell accepts. ASSERT stops at the first failure, before an
  // empty result could be dereferenced.
  for (unsigned col = 0; col < 16384; ++col) {
    auto ref = parse_cell(col_name(static_cast<std::uint16_t>(col)) + "1");
    ASSERT_TRUE(ref.has_value()) << col;
    ASSERT_EQ(ref->col, col);
  }
}

TEST(HexColor, TakesSixDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // "12 456" has the right length, so it is the digit check that refuses it.
  const Case cases[] = {
      {" #1f4e79 ", "1F4E79"}, {"##ABCDEF", "ABCDEF"}, {"00ff00", "00FF00"},
      {"#FFF", std::nullopt},  {"#GGGGGG", std::nullopt}, {"#1234567", std::nullopt},
      {"#12345", std::nullopt}, {"", std::nullopt}, {"12 456", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_color(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace halvane::office
