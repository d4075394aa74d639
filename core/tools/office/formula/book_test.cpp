/*
 * Checks the workbook evaluator from the outside: books are built from cells, asked for values,
 * and compared with the expected ones. An expected std::nullopt means the cell has no value at
 * all, which differs from an error value such as Error::Cycle that formulas can catch. A Book
 * remembers what it has computed and spends one read budget over its lifetime, so within a test
 * the order of the questions is often part of what is checked. The later tests set Limits by hand
 * to reach each stopping reason with small input, and compare evaluation in several passes with
 * one deep descent.
 */
#include "tools/office/formula/book.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>

#include <pthread.h>

#include "testing/tools/office/formula/test_support.hpp"
#include "tools/office/formula/tokenizer.hpp"

namespace halvane::formula {
namespace {

using namespace testing_support;

// Turns a zero-based column index into letters. There is no zero digit, hence the ++c and the (c -
// 1) in each step: 0 gives "A", 25 gives "Z", and 26 becomes 27, which yields "A", then c = 1 and
// another "A", so "AA".
std::string col_name(unsigned c) {
  std::string s;
  for (++c; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
  return s;
}

TEST(FormulaBook, CyclesAndTheOrderOfAsking) {
  {
    // The shortest cycle: the cell meets itself while it is still being computed.
    Book b(cells_of({{"A1", F("=A1")}}));
    EXPECT_EQ(ask(b, "A1"), Val(Error::Cycle));
  }
  {
    Book b(cells_of({{"A1", F("=B1+1")}, {"B1", F("=A1+1")}}));
    EXPECT_EQ(ask(b, "A1"), Val(Error::Cycle));
    EXPECT_EQ(ask(b, "B1"), Val(Error::Cycle));
  }
  {
    // B1 comes from the memo: computed afresh it would be 1.
    Book b(cells_of({{"A1", F("=IFERROR(B1,0)")}, {"B1", F("=A1+1")}}));
    // A1 is in progress when B1 reads it, so B1 becomes a cycle error, which IFERROR turns into 0.
    EXPECT_EQ(ask(b, "A1"), Val(0.0));
    EXPECT_EQ(ask(b, "B1"), Val(Error::Cycle));
  }
  {
    Book b(cells_of({{"A1", F("=IFERROR(B1,0)")}, {"B1", F("=A1+1")}}));
    // Asked the other way round, B1 is the cell in progress. A1 reads it as a cycle, catches that
    // as 0, and B1 becomes 0 + 1.
    EXPECT_EQ(ask(b, "B1"), Val(1.0));
    EXPECT_EQ(ask(b, "A1"), Val(0.0));
  }
  {
    // The cycle runs over three sheets and each reference spells its sheet in another case, so it
    // is found only if names are matched without regard to case.
    Book b(cells_of({{"One!A1", F("=Two!A1+1")}, {"Two!A1", F("=three!A1+1")}, {"Three!A1", F("=ONE!A1+1")}}));
    EXPECT_EQ(ask(b, "Two!A1"), Val(Error::Cycle));
    EXPECT_EQ(ask(b, "one!A1"), Val(Error::Cycle));
    EXPECT_EQ(ask(b, "THREE!A1"), Val(Error::Cycle));
  }
}

TEST(FormulaBook, SheetsAndMissingCells) {
  Book b(cells_of({{"Data!A1", Val(4.0)},
                   {"Data!B1", F("=data!A1")},
                   {"Data!B2", F("=DATA!A1")},
                   {"Data!B3", F("='Data'!A1")},
                   {"Data!B4", F("=A1")},
                   {"Data!B5", F("=Nope!A1+1")},
                   {"Data!B6", F("=Sheet9!Z99")},
                   {"my sheet!A1", Val("here")},
                   {"Data!B7", F("='my sheet'!A1")},
                   {"Data!B8", F("=MY SHEET!A1")},
                   {"Data!B9", F("=ZZZ")}}));
  for (const char* r : {"Data!B1", "Data!B2", "Data!B3", "Data!B4"}) {
    EXPECT_EQ(ask(b, r), Val(4.0)) << r;
  }
  // A reference into a sheet that does not exist reads as an empty cell, which counts as 0 in the
  // sum.
  EXPECT_EQ(ask(b, "Data!B5"), Val(1.0));
  // A bare reference to a missing cell passes the empty value on; it does not become 0.
  EXPECT_EQ(ask(b, "Data!B6"), Val());
  EXPECT_EQ(ask(b, "Data!B7"), Val("here"));
  // A sheet name with a space must be quoted. Unquoted, the formula cannot be read, so there is no
  // value rather than an error.
  EXPECT_EQ(ask(b, "Data!B8"), std::nullopt);
  EXPECT_EQ(ask(b, "Data!B8"), std::nullopt);  // again, from the memo
  EXPECT_EQ(ask(b, "Data!B9"), std::nullopt);
  EXPECT_EQ(ask(b, "Data!C1"), Val());
  // Asking directly for a sheet the book does not have gives an empty value as well.
  EXPECT_EQ(b.value("nowhere", 0, 0), Val());
}

// Having no value is not an error value, so IFERROR in A3 cannot catch it and SUM in A4 cannot
// pass over it. A5 shows that unrelated cells of the same book are unaffected.
TEST(FormulaBook, UncomputableCellsSpreadToTheirReaders) {
  Book b(cells_of({{"A1", F("=FOO(1)")}, {"A2", F("=A1+1")}, {"A3", F("=IFERROR(A1,0)")}, {"A4", F("=SUM(A1:A2)")},
                   {"A5", F("=1")}}));
  EXPECT_EQ(ask(b, "A2"), std::nullopt);
  EXPECT_EQ(ask(b, "A3"), std::nullopt);
  EXPECT_EQ(ask(b, "A4"), std::nullopt);
  EXPECT_EQ(ask(b, "A5"), Val(1.0));
}

TEST(FormulaBook, FormulaTable) {
  std::vector<In> cells = {{"A1", Val(1.0)}, {"B1", Val(2.0)}, {"A2", Val(3.0)}, {"B2", Val(4.0)},
                           {"C1", Val("5")}, {"A3", Val(5.0)}};
  // The operator rows pin down precedence. A sign binds tighter than a power, so -2^2 is (-2)^2 =
  // 4. Powers group to the right, so 2^3^2 is 2^9 = 512. Percent comes before the power, so 50%^2
  // is 0.5^2 = 0.25. A comma always separates arguments, so SUM(1,000) adds 1 and 0.
  struct Case {
    const char* formula;
    std::optional<Val> want;
  } cases[] = {
      {"=1+2*3", 7.0},           {"=(1+2)*3", 9.0},          {"=2^3^2", 512.0},
      {"=-2^2", 4.0},            {"=-2^0.5", Error::Num},    {"=2^-1", 0.5},
      {"=10%", 0.1},             {"=50%^2", 0.25},           {"=5%%", 0.0005},
      {"=-50%", -0.5},           {"=2^50%", std::sqrt(2.0)}, {"=SUM(1,2)%", 0.03},
      {"=2-1-1", 0.0},           {"=8/2/2", 2.0},            {"=--2", 2.0},
      {"=\"a\"&1", Val("a1")},   {"=\"x\"&1/0", Error::Div0}, {"=1/0&\"x\"", Error::Div0},
      {"=1=1", true},            {"=1<2<3", true},           {"=+\"abc\"", Val("abc")},
      {"=-\"abc\"", Error::Value}, {"=A1:B2", Error::Value},  {"=A1:A1", 1.0},
      {"=sum(a1:a3)", 9.0},      {"=SUM(A1:A3)", 9.0},       {"=SUM(+A1:A3)", 9.0},
      {"=_xlfn.CONCAT(\"a\",\"b\")", Val("ab")}, {"=_xlfn._xlfn.CONCAT(1)", Val("1")},
      {"=true", true},           {"=FaLsE", false},          {"=TRUE()", std::nullopt},
      {"=LOG10(100)", std::nullopt}, {"=Sheet2!foo", std::nullopt}, {"=A1:B", std::nullopt},
      {"=\"open", std::nullopt}, {"=1 2", std::nullopt},     {"=", std::nullopt},
      {"=A:A", std::nullopt},    {"=1:1", std::nullopt},     {"=A1 : B2", std::nullopt},
      {"=SUM(1,000)", 1.0},      {"=SUM(1;2)", 3.0},         {"=C1", Val("5")},
      {"=C1+0", 5.0},            {"==1", 1.0},               {"1+1", 2.0},
      {"=$A$1+a$2", 4.0},        {"=\"\"\"\"", Val("\"")},   {"=\"\"", Val("")},
      {"=0^-1", Error::Num},     {"=(-8)^(1/3)", Error::Num}, {"=0^0", 1.0},
      {"=0/0", Error::Div0},     {"=1e308*10", Error::Num},  {"=-\"inf\"", Error::Num},
      {"=1e", std::nullopt},     {"=1.2.3", std::nullopt},   {"=1e+", std::nullopt},
      {"=.5+1.", 1.5},           {"=1E2", 100.0},            {"=#N/A", std::nullopt},
      {"=IF(A1,,2)", std::nullopt}, {"=SUM(1,)", std::nullopt}, {"=SUM(1", std::nullopt},
      {"=(1", std::nullopt},     {"=1+", std::nullopt},      {"=@A1", std::nullopt},
      {"={1}", std::nullopt},    {"=A1!", std::nullopt},     {"='x'A1", std::nullopt},
      {"='x!A1", std::nullopt},  {"=\t1\u00a0+\u20031", 2.0}, {"=A0", std::nullopt},
      {"=XFD1", Val()},          {"=XFE1", std::nullopt},    {"=\"a\"=\"A\"", true},
      {"=\"10\">5", true},       {"=A1&B1", Val("12")},      {"=A9=0", true},
  };
  for (const auto& c : cases) {
    // A fresh book is used for each formula, so no remembered value carries over between rows.
    auto got = eval_in(cells, c.formula);
    // Presence is asserted first because both optionals are dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.formula;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.formula << " gave " << ::testing::PrintToString(*got);
    }
  }
}

TEST(FormulaBook, TokensOfReferences) {
  auto toks = tokenize("=$A$1+a1+Sheet2!B3+'Q1 data'!C4:D9+_xlfn.CONCAT(1)");
  ASSERT_TRUE(toks);
  // The leading "=" yields no token: five operands, four plus signs, and the two parentheses and
  // the 1 of the call make 12.
  ASSERT_EQ(toks->size(), 12u);
  EXPECT_EQ((*toks)[0].kind, Tok::Kind::Ref);
  // Dollar signs and letter case leave no trace in the token, so $A$1 and a1 compare equal.
  EXPECT_EQ((*toks)[2], (*toks)[0]);
  const Tok& q = (*toks)[6];
  EXPECT_EQ(q.text, "Q1 data");
  EXPECT_TRUE(q.has_sheet);
  // Rows and columns are stored from zero: C4 is row 3, column 2, and D9 is row 8, column 3.
  EXPECT_EQ(q.row1, 3u);
  EXPECT_EQ(q.col1, 2u);
  EXPECT_EQ(q.row2, 8u);
  EXPECT_EQ(q.col2, 3u);
  EXPECT_EQ((*toks)[8].kind, Tok::Kind::Name);
  // The tokenizer puts the name in upper case but keeps its prefix.
  EXPECT_EQ((*toks)[8].text, "_XLFN.CONCAT");
  // The pair is row first, then column, both from zero. Blanks around the reference and dollar
  // signs are accepted.
  EXPECT_EQ(parse_cell(" $b$12 "), (std::pair<std::uint32_t, std::uint16_t>{11, 1}));
  EXPECT_EQ(parse_cell("XFD1048576"), (std::pair<std::uint32_t, std::uint16_t>{1048575, 16383}));
  // 4294967296 is 2^32, one more than a 32-bit row number can hold; it must be refused, not
  // wrapped to 0.
  EXPECT_EQ(parse_cell("A4294967296"), std::nullopt);
  EXPECT_EQ(parse_cell("ABCD1"), std::nullopt);
  EXPECT_EQ(parse_cell("A1B"), std::nullopt);
}

TEST(FormulaBook, RangeSizes) {
  // A range may hold 100 000 cells; the next line asks for one more and gets no value, even though
  // all those cells are empty.
  EXPECT_TRUE(eval_in({}, "=SUM(A1:A100000)"));
  EXPECT_EQ(eval_in({}, "=SUM(A1:A100001)"), std::nullopt);
  EXPECT_EQ(eval_in({}, "=SUM(A1:A1000000)"), std::nullopt);
  EXPECT_EQ(eval_in({}, "=SUM(A1:XFD1048576)"), std::nullopt);
  // 262144 rows of 16384 columns are 2^32 cells: the count must not wrap to 0.
  EXPECT_EQ(eval_in({}, "=SUM(A1:XFD262144)"), std::nullopt);
  // Row numbers beyond the last sheet row are still read while they fit 32 bits. A loop over this
  // range must also end without its row counter wrapping.
  EXPECT_EQ(eval_in({}, "=COUNTA(A4294967295:A4294967295)"), Val(0.0));
  // Reversed corners are the same rectangle.
  std::vector<In> cells = {{"A1", Val(1.0)}, {"A2", Val(2.0)}, {"A3", Val(4.0)}, {"B1", Val(8.0)}};
  // With 1, 2 and 4 in column A and 8 in B1, the sums show which cells were covered: 1+2+4 = 7,
  // 1+8 = 9, and all four make 15.
  EXPECT_EQ(eval_in(cells, "=SUM(A3:A1)"), Val(7.0));
  EXPECT_EQ(eval_in(cells, "=SUM(B1:A1)"), Val(9.0));
  EXPECT_EQ(eval_in(cells, "=SUM(B3:A1)"), Val(15.0));
}

TEST(FormulaBook, HostileFormulasEndWithoutAValue) {
  // Each text below nests through another construct: parentheses, signs, calls and powers. If one
  // of them recursed without counting its depth, the call stack would overflow and end the test
  // run instead of giving nullopt.
  std::string parens = "=" + std::string(10000, '(') + "1" + std::string(10000, ')');
  EXPECT_EQ(eval_in({}, parens), std::nullopt);
  EXPECT_EQ(eval_in({}, "=" + std::string(10000, '-') + "1"), std::nullopt);
  std::string calls = "=";
  for (int i = 0; i < 5000; ++i) calls += "ABS(";
  calls += "1" + std::string(5000, ')');
  EXPECT_EQ(eval_in({}, calls), std::nullopt);
  std::string powers = "=2";
  // Powers group to the right, so a flat-looking chain of ^1 nests as deeply as parentheses do.
  for (int i = 0; i < 5000; ++i) powers += "^1";
  EXPECT_EQ(eval_in({}, powers), std::nullopt);
  // Nesting well inside the limit is computed.
  EXPECT_EQ(eval_in({}, "=" + std::string(90, '(') + "1" + std::string(90, ')')), Val(1.0));
  // The three texts are not valid UTF-8: a byte that never occurs in it, a three-byte sequence cut
  // short, and an overlong form of "/". The formula is refused whether the bytes stand inside a
  // string or outside.
  EXPECT_EQ(eval_in({}, "=\"a\xff\""), std::nullopt);
  EXPECT_EQ(eval_in({}, "=\"\xe2\x82\""), std::nullopt);
  EXPECT_EQ(eval_in({}, "=A1+\xc0\xaf"), std::nullopt);
}

// Ordinary workbooks stay inside the limits: a column of 20 000 running
// totals, and 200 nested parentheses.
TEST(FormulaBook, OrdinaryWorkbooksComputeInsideTheLimits) {
#ifdef __SANITIZE_ADDRESS__
  // The running sums read n²/2 cells: instrumented, 20 000 rows take minutes,
  // near the run's time limit; the plain build checks that many.
  const std::uint32_t n = 5000;
#else
  const std::uint32_t n = 20000;
#endif
  Cells cells;
  for (std::uint32_t r = 0; r < n; ++r) {
    cells[{"s", r, 0}] = Val(1.0);
    // Row r sums the ones from the first row down to its own, so the result must be r + 1. The
    // $A$1 corner stays put while the other one moves.
    cells[{"s", r, 1}] = F("=SUM($A$1:A" + std::to_string(r + 1) + ")");
  }
  Book b(std::move(cells));
  for (std::uint32_t r = 0; r < n; ++r) ASSERT_EQ(b.value("s", r, 1), Val(static_cast<double>(r + 1))) << r;
  std::string parens = "=" + std::string(200, '(') + "1" + std::string(200, ')');
  EXPECT_EQ(eval_in({}, parens), Val(1.0));
  std::string calls = "=";
  for (int i = 0; i < 200; ++i) calls += "ABS(";
  // The innermost ABS makes 1 of -1 and the other 199 leave it unchanged.
  EXPECT_EQ(eval_in({}, calls + "-1" + std::string(200, ')')), Val(1.0));
}

// A formula without a value says why: which limit stopped it, or that the
// evaluator cannot compute it; its readers inherit the reason.
TEST(FormulaBook, StoppedFormulasNameTheirLimit) {
  Limits limits;
  limits.reads = 1000;
  limits.nesting = 50;
  std::string deep = "=" + std::string(100000, '(') + "1" + std::string(100000, ')');
  std::string calls = "=";
  // 51 calls are one more than the nesting limit of 50 set above.
  for (int i = 0; i < 51; ++i) calls += "ABS(";
  calls += "1" + std::string(51, ')');
  Book b(cells_of({{"A1", F(deep)},
                   {"A2", F("=A1+1")},
                   {"A3", F(calls)},
                   {"A4", F("=SUM(C1:C600)")},
                   {"A5", F("=SUM(C1:C600)")},
                   {"A6", F("=A5*2")},
                   {"A7", F("=SUM(C1:C100001)")},
                   {"A8", F("=NOSUCH(1)")},
                   {"A9", F("=A8+A1")},
                   {"A10", F("=REPT(\"x\",2)")},
                   {"A11", F("=\"" + std::string(20000, 'x') + "\"&\"" + std::string(20000, 'y') + "\"")}}),
         limits);
  // A4 is absent because it does get a value. A9 reads A8 before A1, and the reason of the first
  // operand is the one it reports.
  const std::pair<const char*, Stop> want[] = {
      {"A1", Stop::nesting}, {"A2", Stop::nesting}, {"A3", Stop::nesting},     {"A5", Stop::work},
      {"A6", Stop::work},    {"A7", Stop::range},   {"A8", Stop::unsupported}, {"A9", Stop::unsupported},
      {"A10", Stop::unsupported}, {"A11", Stop::text},
  };
  // This must come before the loop: A4 spends 600 of the 1000 reads, so the 600 that A5 needs no
  // longer fit. Asked first, A5 would have a value and the table would be wrong.
  EXPECT_EQ(ask(b, "A4"), Val(-0.0));
  for (const auto& [ref, why] : want) {
    EXPECT_EQ(ask(b, ref), std::nullopt) << ref;
    CellKey k = key_of(ref);
    EXPECT_EQ(b.why_not(k.sheet, k.row, k.col), why) << ref;
  }

  // Nesting within its own limit that does not fit the call stack is
  // stopped by its depth.
  Limits narrow;
  // Only the stack allowance is lowered; the nesting limit keeps its default, so the 400
  // parentheses stop for depth and not for nesting.
  narrow.stack_bytes = 64 << 10;
  Book d(cells_of({{"A1", F("=" + std::string(400, '(') + "1" + std::string(400, ')'))}}), narrow);
  EXPECT_EQ(ask(d, "A1"), std::nullopt);
  EXPECT_EQ(d.why_not("Sheet1", 0, 0), Stop::depth);
}

// Sheets of placed cells make the same book as the keyed map: names found
// in any case, references across sheets, the first of two cells kept.
TEST(FormulaBook, BuiltFromSheetsOfPlacedCells) {
  std::vector<SheetCells> sheets(2);
  sheets[0].name = "Data";
  sheets[0].cells.push_back({0, 0, Val(2.0)});
  // A second cell at the same place. It must be ignored: B1 below is 2 * 3 = 6, and would be 15 if
  // the later cell won.
  sheets[0].cells.push_back({0, 0, Val(5.0)});
  sheets[0].cells.push_back({0, 1, F("=A1*Other!A1")});
  sheets[1].name = "Other";
  sheets[1].cells.push_back({0, 0, F("=3")});
  Book b(std::move(sheets));
  EXPECT_EQ(b.value("DATA", 0, 1), Val(6.0));
  EXPECT_EQ(b.value("other", 0, 0), Val(3.0));
  EXPECT_EQ(b.value("Data", 7, 7), Val());

  // The same filled cell by cell, as the spreadsheet writer fills it.
  Book added(Limits{});
  const std::uint32_t data = added.sheet("Data");
  added.reserve(data, 3, 3);
  EXPECT_TRUE(added.add(data, 0, 0, Val(2.0)));
  // The other spelling finds the same sheet, so the place is taken. add reports that with false
  // and keeps the 2.
  EXPECT_FALSE(added.add(added.sheet("DATA"), 0, 0, Val(5.0)));
  // The formula names a sheet that is added only on the next line, so references must be resolved
  // after filling, not while adding.
  EXPECT_TRUE(added.add(data, 0, 1, F("=A1*Other!A1")));
  EXPECT_TRUE(added.add(added.sheet("Other"), 0, 0, F("=3")));
  EXPECT_EQ(added.value("data", 0, 1), Val(6.0));
  EXPECT_EQ(added.value("Other", 0, 0), Val(3.0));
}

TEST(FormulaBook, TextsCannotDoubleWithoutEnd) {
  Cells cells;
  cells[{"s", 0, 0}] = Val("ab");
  // The cell at index r joins the cell above it to itself; since references count from 1, "A"
  // followed by r is that cell. Lengths double from 2, so index r would hold 2^(r+1) characters.
  for (std::uint32_t r = 1; r < 64; ++r) cells[{"s", r, 0}] = F("=A" + std::to_string(r) + "&A" + std::to_string(r));
  Book b(std::move(cells));
  EXPECT_EQ(b.value("s", 13, 0)->str().size(), 16384u);  // 2 × 2^13 characters: allowed
  EXPECT_EQ(b.value("s", 14, 0), std::nullopt);           // 32768: too long
  // Reached through dozens of readers of the cell that was too long, none of which has a value
  // either.
  EXPECT_EQ(b.value("s", 63, 0), std::nullopt);
  // The bound applies to joined texts. A literal of 40 000 characters is still accepted.
  EXPECT_EQ(eval_in({}, "=LEN(\"" + std::string(40000, 'x') + "\")"), Val(40000.0));
}

TEST(FormulaBook, ReadBudgetStopsRunawayWork) {
  Limits limits;
  limits.reads = 1000;
  Book b(cells_of({{"A1", F("=SUM(B1:B600)")}, {"A2", F("=SUM(B1:B600)")}, {"A3", F("=1")}}), limits);
  // The budget belongs to the book, not to one formula: A1 takes 600 of 1000 reads and A2 finds
  // only 400 left. A3 reads no cells and is still computed.
  EXPECT_EQ(ask(b, "A1"), Val(-0.0));
  EXPECT_EQ(ask(b, "A2"), std::nullopt);
  EXPECT_EQ(ask(b, "A3"), Val(1.0));

  std::string many = "=SUM(A1:A100000";
  for (int i = 0; i < 10; ++i) many += ",A1:A100000";
  EXPECT_EQ(eval_in({}, many + ")"), std::nullopt);  // 1.1 million cells held at once
  // Each range is at the size limit, but two of them together stay within what one formula may
  // hold.
  EXPECT_EQ(eval_in({}, "=SUM(A1:A100000,B1:B100000)"), Val(-0.0));
}

TEST(FormulaBook, LongChainsAreComputedExactly) {
  // A1 = A2+1, ..., the last cell holds 1: a chain far deeper than the stack.
  const unsigned n = 100000;
  Cells cells;
  // The cell at index r refers to the row below it, whose number counted from 1 is r + 2. The
  // value at index r is therefore n - r: 100000 at the top and 50000 at index 50000.
  for (unsigned r = 0; r + 1 < n; ++r) cells[{"S", r, 0}] = F("=A" + std::to_string(r + 2) + "+1");
  cells[{"S", n - 1, 0}] = Val(1.0);
  Book b(std::move(cells));
  EXPECT_EQ(b.value("S", 0, 0), Val(static_cast<double>(n)));
  EXPECT_EQ(b.value("S", 50000, 0), Val(50000.0));
}

// Deep chains computed in several passes must give what one deep descent
// gives, cycles and caught errors included: compare a book with a tiny stack
// allowance with one that never runs out, on a tangle of references.
TEST(FormulaBook, PassesMatchOneDeepDescent) {
  Cells cells;
  // A fixed seed and unsigned arithmetic, which wraps by definition, give a repeatable sequence.
  std::uint32_t seed = 12345;
  auto rnd = [&](std::uint32_t m) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after few steps, so they are shifted out before the
    // remainder is taken.
    return (seed >> 8) % m;
  };
  const unsigned rows = 400;
  for (unsigned r = 0; r < rows; ++r) {
    for (unsigned c = 0; c < 2; ++c) {
      // ref1 points one to three rows below its own cell and builds long chains; near the end it
      // may leave the filled rows and read an empty cell. ref2 points to any row, also upwards,
      // and so closes cycles.
      std::string ref1 = col_name(rnd(2)) + std::to_string(r + 2 + rnd(3));
      std::string ref2 = col_name(rnd(2)) + std::to_string(1 + rnd(rows));
      std::string f;
      switch (rnd(4)) {
        case 0: f = "=" + ref1 + "+1"; break;
        case 1: f = "=IFERROR(" + ref1 + "," + std::to_string(r) + ")+" + "IFERROR(" + ref2 + ",1)"; break;
        case 2: f = "=SUM(" + ref1 + ",IFERROR(" + ref2 + ",0))"; break;
        default: f = "=IF(" + ref2 + ">3," + ref1 + ",2)"; break;
      }
      cells[{"s", r, static_cast<std::uint16_t>(c)}] = F(f);
    }
  }
  Limits tiny;
  tiny.stack = 8;
  tiny.nesting = 4;
  Limits few_bytes;
  few_bytes.stack_bytes = 512 << 10;
  Limits roomy;
  roomy.stack = 1000000;
  roomy.stack_bytes = std::size_t{1} << 30;
  // Each book takes its own copy of the cells and keeps its own memo, so none of them can profit
  // from another's results.
  Book small(cells, tiny), narrow(cells, few_bytes), big(cells, roomy);
  auto ask_all = [&](Book& book) {
    std::vector<std::optional<Val>> out;
    for (unsigned k = 0; k < rows * 2; ++k) {
      // 7919 and 400 have no common factor, so the rows come up in a scattered order. Every book
      // must be asked in the same order, since the values around a cycle depend on which cell was
      // asked first.
      unsigned r = (k * 7919) % rows, c = k % 2;
      out.push_back(book.value("s", r, static_cast<std::uint16_t>(c)));
    }
    return out;
  };
  // The one deep descent runs on a thread with a stack large enough for it.
  std::vector<std::optional<Val>> want;
  std::function<void()> deep = [&] { want = ask_all(big); };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The thread's stack has the same size, 1 GiB, as the allowance given to the roomy book.
  pthread_attr_setstacksize(&attr, std::size_t{1} << 30);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* f) -> void* {
                  (*static_cast<std::function<void()>*>(f))();
                  return nullptr;
                },
                &deep),
            0);
  // The join makes want complete before it is compared, and keeps deep alive for as long as the
  // thread uses it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(ask_all(small), want);
  EXPECT_EQ(ask_all(narrow), want);
}

// A formula whose own nesting does not fit the stack allowance ends without
// a value instead of looping, and its readers follow.
TEST(FormulaBook, NestingBeyondTheStackAllowanceEnds) {
  Limits limits;
  limits.stack_bytes = 64 << 10;
  std::string deep = "=" + std::string(100, '(') + "1" + std::string(100, ')');
  Book b(cells_of({{"A1", F(deep)}, {"A2", F("=A1+1")}, {"A3", F("=2")}}), limits);
  // The reader is asked first, so A1 fails while A2 waits for it. A retry of A1 with an empty
  // stack would not help, which is how an endless loop could arise.
  EXPECT_EQ(ask(b, "A2"), std::nullopt);
  EXPECT_EQ(ask(b, "A1"), std::nullopt);
  EXPECT_EQ(ask(b, "A3"), Val(2.0));
}

}  // namespace
}  // namespace halvane::formula
