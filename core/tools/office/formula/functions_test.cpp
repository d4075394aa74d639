/*
 * Checks the built-in functions mostly through whole formulas: each table pairs a formula with its
 * expected value, and run_table evaluates it over a small set of cells. Expected values are
 * compared down to NaN and the sign of zero, because both can be results of these functions. The
 * tables contrast the same value given as a single argument and inside a range, since the two are
 * read by different rules. The last test calls matches and numbers directly.
 */
#include "tools/office/formula/functions.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/tools/office/formula/test_support.hpp"

namespace halvane::formula {
namespace {

using namespace testing_support;

struct Case {
  const char* formula;
  std::optional<Val> want;  // nothing: the formula is not computed
};

void run_table(const std::vector<In>& cells, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = eval_in(cells, c.formula);
    // Stops at the first formula whose presence of a value differs, as the code below dereferences
    // both sides.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.formula;
    if (!got) continue;
    // NaN is not equal to itself, so it needs its own check before the general comparison.
    if (c.want->is_number() && std::isnan(c.want->number())) {
      EXPECT_TRUE(got->is_number() && std::isnan(got->number())) << c.formula;
      continue;
    }
    EXPECT_EQ(*got, *c.want) << c.formula << " gave " << ::testing::PrintToString(*got);
    if (got->is_number() && c.want->is_number()) {
      // 0.0 and -0.0 compare equal, so the sign is checked apart. This is what tells the -0.0 of
      // an empty SUM from the 0.0 of an empty MIN.
      EXPECT_EQ(std::signbit(got->number()), std::signbit(c.want->number())) << c.formula;
    }
  }
}

// A1:A4 hold 1, the text "x", nothing and TRUE.
const std::vector<In> kMixed = {{"A1", Val(1.0)}, {"A2", Val("x")}, {"A4", Val(true)}};

TEST(FormulaFunctions, TableOverMixedCells) {
  // In a range SUM passes over "x" and TRUE, but the single argument A2 is converted and fails
  // with #VALUE!. A range of several cells where one value is needed becomes #VALUE!, so
  // LEN(A1:A2) is 7, the length of that error's text. ROUND(1.005,2) is 1.0 because the nearest
  // double lies just below 1.005. COUNTIF with "<>x" counts the 1, the empty cell and TRUE.
  run_table(kMixed, {
      {"=SUM(A1:A4)", 1.0},
      {"=SUM(A1,A2)", Error::Value},
      {"=SUM(A2:A3)", -0.0},
      {"=SUM()", -0.0},
      {"=COUNT(A1:A4)", 1.0},
      {"=COUNT(A1,A2,\"3\",TRUE,1/0)", 1.0},
      {"=COUNTA(A1:A4)", 3.0},
      {"=COUNTA(\"\",1/0,A3)", 2.0},
      {"=AVERAGE(A1:A4)", 1.0},
      {"=AVERAGE(A1,A3)", 0.5},
      {"=AVERAGE(A2:A3)", Error::Div0},
      {"=PRODUCT(A2:A3)", 1.0},
      {"=PRODUCT(2,3,A1:A4)", 6.0},
      {"=MIN(A2:A3)", 0.0},
      {"=MIN(3,-1,2)", -1.0},
      {"=MAX(3,-1,2)", 3.0},
      {"=MAX(\"nan\",2)", Error::Num},
      {"=MAX(SQRT(-4),2)", 2.0},
      {"=MEDIAN(3,1,2,10)", 2.5},
      {"=MEDIAN(3,1,2)", 2.0},
      {"=MEDIAN(7)", 7.0},
      {"=MEDIAN(A2:A3)", Error::Num},
      {"=MEDIAN(\"nan\",1,2)", Error::Num},
      {"=AND(A1,A4)", true},
      {"=AND(A1:A4)", Error::Value},
      {"=AND()", true},
      {"=OR()", false},
      {"=OR(A3,0,\"true\")", true},
      {"=NOT(A3)", true},
      {"=NOT(\"x\")", Error::Value},
      {"=IF(A3,1)", false},
      {"=IF(1,2)", 2.0},
      {"=IF(A1:A2,1,2)", Error::Value},
      {"=IF(TRUE,1,1/0)", 1.0},
      {"=IF(1/0,1,2)", Error::Div0},
      {"=IFERROR(1/0,\"none\")", Val("none")},
      {"=IFERROR(A1:A4,0)", 0.0},
      {"=IFERROR(5,0)", 5.0},
      {"=LEN(1/0)", 7.0},
      {"=LEN(123.456)", 7.0},
      {"=LEN(A1:A2)", 7.0},
      {"=LEN(\"straße\")", 6.0},
      {"=UPPER(\"straße\")", Val("STRASSE")},
      {"=LOWER(\"ÄB\")", Val("äb")},
      {"=UPPER(1/0)", Val("#DIV/0!")},
      {"=CONCAT(\"a\",1/0,A3,2.5)", Val("a#DIV/0!2.5")},
      {"=\"a\"&1/0", Error::Div0},
      {"=ABS(-3)", 3.0},
      {"=ABS(\"x\")", Error::Value},
      {"=SQRT(-4)", std::numeric_limits<double>::quiet_NaN()},
      {"=SQRT(-4)+0", Error::Num},
      {"=SUM(1E308,1E308)", std::numeric_limits<double>::infinity()},
      {"=ROUND(2.5,0)", 3.0},
      {"=ROUND(-2.5,0)", -3.0},
      {"=ROUNDUP(-1.21,1)", -1.3},
      {"=ROUNDDOWN(1.99,0)", 1.0},
      {"=ROUNDDOWN(-1.29,1)", -1.2},
      {"=ROUND(1234.5678,-2)", 1200.0},
      {"=ROUND(1.005,2)", 1.0},
      {"=ROUND(1.25,1.9)", 1.3},
      {"=ROUND(1234,-1.9)", 1230.0},
      {"=ROUND(1,400)", std::numeric_limits<double>::quiet_NaN()},
      {"=ROUND(\"x\",1/0)", Error::Value},
      {"=ROUND(1,1/0)", Error::Div0},
      {"=ROUND(1)", std::nullopt},
      {"=IF(1)", std::nullopt},
      {"=SUMPRODUCT()", std::nullopt},
      {"=NOT()", std::nullopt},
      {"=COUNTIF(A1:A4)", std::nullopt},
      {"=STDEV(1,2)", std::nullopt},
      {"=_xlfn.STDEV.S(1,2)", std::nullopt},
      {"=IF(TRUE,1,STDEV(1))", std::nullopt},
      {"=COUNTIF(A1:A4,TRUE)", 0.0},
      {"=COUNTIF(A1:A4,\"<>x\")", 3.0},
  });
}

// A literal past the range of a double and a text that reads as infinity or
// NaN never become numbers: they are #NUM!, which IFERROR can catch.
TEST(FormulaFunctions, NonFiniteLiteralsAndTextsAreNum) {
  // Blanks around the word and its letter case do not hide an infinity, as A2 shows. ABS(A1) fails
  // while SUM(A1:A3) is 2, because only a single argument is converted from text.
  run_table({{"A1", Val("inf")}, {"A2", Val(" -Infinity ")}, {"A3", Val(2.0)}}, {
      {"=1e999", Error::Num},
      {"=-1e999", Error::Num},
      {"=1e999*0", Error::Num},
      {"=ABS(\"inf\")", Error::Num},
      {"=ABS(A1)", Error::Num},
      {"=SQRT(\"inf\")", Error::Num},
      {"=ROUND(\"nan\",1)", Error::Num},
      {"=ROUND(1,\"nan\")", Error::Num},
      {"=ROUNDUP(A2,0)", Error::Num},
      {"=SUM(\"inf\")", Error::Num},
      {"=SUM(\"1e999\",1)", Error::Num},
      {"=MAX(\"inf\",1)", Error::Num},
      {"=MIN(\"-inf\",1)", Error::Num},
      {"=AVERAGE(\"nan\")", Error::Num},
      {"=PRODUCT(A3,\"inf\")", Error::Num},
      {"=SUMPRODUCT(\"inf\")", Error::Num},
      {"=IFERROR(ABS(\"inf\"),-1)", -1.0},
      {"=A1", Val("inf")},          // a text cell is still a text
      {"=SUM(A1:A3)", 2.0},         // texts in ranges are passed over
      {"=A1+0", Error::Num},
      {"=1e308", 1e308},
  });
}

TEST(FormulaFunctions, CriteriaAndSumproduct) {
  // Column B ends in a text that looks like a number, C varies case and a trailing blank, and F
  // and G mix numbers with texts and errors, so that each rule for skipping or converting a value
  // has a cell that would expose a change.
  std::vector<In> cells = {
      {"B1", Val(1.0)}, {"B2", Val(2.0)}, {"B3", Val(3.0)}, {"B4", Val("9")},
      {"C1", Val("Apple")}, {"C2", Val("apple ")}, {"C3", Val("APPLE")},
      {"D1", Val(10.0)}, {"D2", Val(20.0)},
      {"E1", Val(1.0)}, {"E2", Val(2.0)}, {"E3", Val(3.0)},
      {"F1", Val(4.0)}, {"F2", Val("5")}, {"F3", F("=1/0")},
      {"G1", Val(1.0)}, {"G2", Val("x")}, {"G3", F("=1/0")}, {"G4", Val(5.0)},
  };
  // "apple" matches Apple and APPLE but not the one with the trailing blank, so averaging column B
  // gives (1 + 3) / 2 = 2. SUMPRODUCT converts the text "5" and counts the error as 0: 1*4 + 2*5 +
  // 3*0 = 14. Its lists must be equally long, while SUMIF stops at the shorter one.
  run_table(cells, {
      {"=COUNTIF(B1:B4,\">2\")", 1.0},
      {"=COUNTIF(B1:B4,\"<>2\")", 3.0},
      {"=COUNTIF(B1:B4,2)", 1.0},
      {"=COUNTIF(B1:B4,\"= 2 \")", 1.0},
      {"=COUNTIF(C1:C3,\"apple\")", 2.0},
      {"=COUNTIF(C1:C3,\"a*\")", 0.0},
      {"=COUNTIF(C1:C3,\">b\")", 0.0},
      {"=COUNTIF(C1:C3,\"<>apple\")", 1.0},
      {"=COUNTIF(G1:G4,\"<>1\")", 2.0},  // the error never matches
      {"=COUNTIF(A1:A2,\"\")", 0.0},
      {"=SUMIF(B1:B3,\">1\",D1:D2)", 20.0},
      {"=SUMIF(B1:B3,\">1\")", 5.0},
      {"=SUMIF(B1:B4,\"<10\")", 6.0},  // the text 9 is never summed
      {"=SUMIF(G1:G4,\">0\")", 6.0},
      {"=SUMIF(B1:B3,\">5\")", -0.0},
      {"=AVERAGEIF(B1:B3,\">5\")", Error::Div0},
      {"=AVERAGEIF(B1:B3,\">1\")", 2.5},
      {"=AVERAGEIF(C1:C3,\"apple\",B1:B3)", 2.0},
      {"=SUMPRODUCT(E1:E3,F1:F3)", 14.0},
      {"=SUMPRODUCT(E1:E3,F1:F2)", Error::Value},
      {"=SUMPRODUCT(E1:E3)", 6.0},
      {"=SUMPRODUCT(E1:E3,G1:G3)", 1.0},
      {"=SUMPRODUCT(3,TRUE)", 3.0},
  });
}

// The walks over all arguments: flattening keeps every value as it is.
TEST(FormulaFunctions, ArgumentWalks) {
  // Columns D and E serve AND. D1:D4 holds TRUE, the text "True", 3 and an empty cell, which is
  // skipped; D5 adds a text that is no truth value. In E the division error stands before "yes",
  // so it must be the one reported.
  std::vector<In> cells = {
      {"A1", Val(1.0)}, {"A2", Val("2")}, {"A3", Val(true)},
      {"B1", Val("a")}, {"B2", Val(1.5)}, {"B3", Val(true)},
      {"C1", Val("x")}, {"C2", F("=1/0")}, {"C3", Val("")},
      {"D1", Val(true)}, {"D2", Val("True")}, {"D3", Val(3.0)}, {"D5", Val("yes")},
      {"E1", Val(true)}, {"E2", F("=1/0")}, {"E3", Val("yes")},
      {"G1", Val(3.0)}, {"G2", Val(1.0)}, {"G3", Val(2.0)},
  };
  run_table(cells, {
      {"=COUNT(A1:A4)", 1.0},
      {"=COUNTA(A1:A4)", 3.0},
      {"=COUNTA(C1:C4)", 3.0},
      {"=CONCAT(B1:B4)", Val("a1.5TRUE")},
      {"=CONCATENATE(B1,B2,B3,B4)", Val("a1.5TRUE")},
      {"=CONCAT(C1:C2)", Val("x#DIV/0!")},
      {"=AND(D1:D4)", true},
      {"=AND(D1:D5)", Error::Value},
      {"=AND(E1:E3)", Error::Div0},
      {"=OR(A4:A9)", false},
      {"=AND(A4:A9)", true},
      {"=MEDIAN(G1:G3)", 2.0},
  });
}

TEST(FormulaFunctions, MatchesAndNumbersDirectly) {
  EXPECT_TRUE(matches(Val(5.0), Val(5.0)));
  EXPECT_TRUE(matches(Val(), Val("<>5")));
  // An empty value does not equal 0 here, though the line above shows that it does differ from 5.
  EXPECT_FALSE(matches(Val(), Val("=0")));
  EXPECT_TRUE(matches(Val("B"), Val(">a")));
  // The criterion is the text of the very same error, and still the error does not match.
  EXPECT_FALSE(matches(Val(Error::Div0), Val("#DIV/0!")));
  // TRUE is compared with a number as 1, which is above 0.
  EXPECT_TRUE(matches(Val(true), Val(">0")));
  // The single "3" is converted, while the range gives up only its 2: the text "4", TRUE and the
  // empty value are passed over.
  auto n = numbers({Arg(Val("3")), Arg::range({Val("4"), Val(2.0), Val(true), Val()})});
  ASSERT_TRUE(std::holds_alternative<std::vector<double>>(n));
  EXPECT_EQ(std::get<std::vector<double>>(n), (std::vector<double>{3, 2}));
  // The error in the range ends the reading, so "x" is never converted and cannot replace #NUM!
  // with #VALUE!.
  auto e = numbers({Arg::range({Val(1.0), Val(Error::Num)}), Arg(Val("x"))});
  ASSERT_TRUE(std::holds_alternative<Val>(e));
  EXPECT_EQ(std::get<Val>(e), Val(Error::Num));
}

}  // namespace
}  // namespace halvane::formula
