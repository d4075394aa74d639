/*
 * Checks formula values against tables of inputs and expected results. Each table test loops over
 * its rows, calls the function under test and puts the input or the expected text in the failure
 * message, so a failing row can be told from the log. The cached text of a number is also read
 * back with read_number, which ties formatter and parser together.
 */
#include "tools/office/formula/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/tools/office/formula/test_support.hpp"

namespace halvane::formula {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Texts are not turned into numbers here: "10" beats 5.0 because a text ranks above every
// non-text, and an empty value, being a non-text, differs from "". Case-blind does not mean full
// upper-casing: to_upper makes STRASSE of straße, yet the two compare as unequal.
TEST(FormulaValue, CompareTable) {
  struct Case {
    Val l, r;
    const char* op;
    Val want;
  } cases[] = {
      {std::string("abc"), std::string("ABC"), "=", true},
      {std::string("a"), std::string("B"), "<", true},
      {std::string("10"), 5.0, ">", true},
      {std::string("1"), 2.0, ">", true},
      {Val(), 0.0, "=", true},
      {Val(), std::string(""), "=", false},
      {true, 1.0, "=", true},
      {Error::Div0, 1.0, "<", Error::Div0},
      {1.0, Error::Num, "<", Error::Num},
      {std::string("ab"), std::string("abc"), "<", true},
      {std::string("STRASSE"), std::string("straße"), "=", false},
      {kNaN, 1.0, "=", true},
      {kNaN, 1.0, "<", false},
      {2.0, 1.0, ">=", true},
      {2.0, 2.0, "<=", true},
      {2.0, 2.0, "<>", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare(c.l, c.r, c.op), c.want) << ::testing::PrintToString(c.l) << " " << c.op << " "
                                               << ::testing::PrintToString(c.r);
  }
}

TEST(FormulaValue, Conversions) {
  EXPECT_EQ(Val().num(), Val(0.0));
  EXPECT_EQ(Val(true).num(), Val(1.0));
  EXPECT_EQ(Val(Error::Div0).num(), Val(Error::Div0));
  EXPECT_EQ(Val(Error::Div0).text(), "#DIV/0!");
  EXPECT_EQ(Val().text(), "");
  EXPECT_EQ(Val(false).text(), "FALSE");

  // An empty want stands for #VALUE!. Digits on one side of the point are enough, so "5." and ".5"
  // read while "." does not; 1e400 overflows to infinity and -1e-400 underflows to negative zero
  // instead of failing.
  struct Num {
    const char* text;
    std::optional<double> want;
  } nums[] = {{" 12 ", 12}, {"1e3", 1000}, {"+5", 5}, {".5", 0.5}, {"inf", kInf}, {"-Infinity", -kInf},
              {"5.", 5}, {"1E-2", 0.01}, {"\u00a012\u2003", 12}, {"1e400", kInf}, {"-1e-400", -0.0},
              {"", std::nullopt}, {"12abc", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt},
              {"1.2.3", std::nullopt}, {"0x10", std::nullopt}, {"nan(1)", std::nullopt},
              {"1 000", std::nullopt}, {"--1", std::nullopt}};
  for (const auto& n : nums) {
    Val got = Val(std::string(n.text)).num();
    if (n.want) {
      EXPECT_EQ(got, Val(*n.want)) << n.text;
    } else {
      EXPECT_EQ(got, Val(Error::Value)) << n.text;
    }
  }
  // NaN is unequal even to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(Val(std::string("NaN")).num().number()));
  // -0.0 == 0.0 holds, so it takes signbit to show that the sign survived the parse.
  EXPECT_TRUE(std::signbit(Val(std::string("-0")).num().number()));
}

// Words match in any case but without trimming: " true" is an error, although " 12 " reads as a
// number. NaN counts as true.
TEST(FormulaValue, Truthy) {
  struct Case {
    Val in, want;
  } cases[] = {
      {std::string("TRUE"), true},  {std::string("True"), true},       {std::string("fAlSe"), false},
      {std::string("0"), false},    {std::string("2"), true},          {std::string(" true"), Error::Value},
      {std::string("yes"), Error::Value}, {Val(), false},              {kNaN, true},
      {0.0, false},                 {Error::Num, Error::Num},          {false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.truthy(), c.want) << ::testing::PrintToString(c.in);
}

TEST(FormulaValue, ArgOne) {
  // An empty range has no value to give, so it is an error and not an empty value.
  EXPECT_EQ(Arg::range({}).one(), Val(Error::Value));
  EXPECT_EQ(Arg::range({Val(3.0)}).one(), Val(3.0));
  EXPECT_EQ(Arg::range({Val(3.0), Val()}).one(), Val(Error::Value));
  EXPECT_EQ(Arg(Val(std::string("x"))).values().size(), 1u);
}

// The cached text keeps the shortest digits that round-trip, the shown one has at most six
// decimals. So -1e-7 shows as "-0", what is left of "-0.000000" once trimmed, while -0.0 is a
// whole number and shows as "0". 999999999999999 is the last whole number below the 1e15 limit.
TEST(FormulaValue, CachedAndShownNumbers) {
  struct Case {
    double x;
    const char* cached;
    const char* shown;
  } cases[] = {
      {0.1 + 0.2, "0.30000000000000004", "0.3"},
      {3, "3", "3"},
      {-2.5, "-2.5", "-2.5"},
      {1e21, "1000000000000000000000", "1000000000000000000000"},
      {1e-7, "0.0000001", "0"},
      {-1e-7, "-0.0000001", "-0"},
      {-0.0, "-0", "0"},
      {1.0 / 3, "0.3333333333333333", "0.333333"},
      {2.0 / 3, "0.6666666666666666", "0.666667"},
      {1e15, "1000000000000000", "1000000000000000"},
      {999999999999999, "999999999999999", "999999999999999"},
      {0.0000005, "0.0000005", "0"},  // the exact binary value lies just below the half
      {1234.5, "1234.5", "1234.5"},
      {kNaN, "NaN", "NaN"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Val(c.x).cached(), c.cached) << c.cached;
    EXPECT_EQ(fmt_num(c.x), c.shown) << c.cached;
  }
  EXPECT_TRUE(Val(-0.0).caches_as_number());
  // Val("3") is refused although it reads as a number: the kind of the value decides, not its
  // content.
  for (const Val& v : {Val(kNaN), Val(kInf), Val(Error::Cycle), Val(true), Val("3"), Val()}) {
    EXPECT_FALSE(v.caches_as_number()) << v.cached();
  }
  EXPECT_EQ(Val(true).cached(), "TRUE");
  EXPECT_EQ(Val(Error::Cycle).cached(), "#CYCLE!");
  EXPECT_EQ(Val(std::string("x")).cached(), "x");
  // The shortest positional text of the smallest subnormal still reads back.
  std::string tiny = Val(5e-324).cached();
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  EXPECT_EQ(read_number(tiny), 5e-324);
}

// The cached text of a number is its shortest round-trip digits in plain
// positional notation, wherever a general format would use an exponent.
TEST(FormulaValue, CachedTextsNeverUseAnExponent) {
  // The smallest normal double is about 2.2e-308: its first digit is in the 308th decimal place,
  // behind 307 zeros.
  const std::string zeros307(307, '0');
  // Some literals are rounded before they are formatted: 9007199254740993 is 2^53 + 1, which no
  // double holds, so it becomes 9007199254740992, and adding 1 to 1e22 changes nothing.
  const struct {
    double x;
    std::string cached;
  } cases[] = {
      {1e21, "1000000000000000000000"},
      {-1e21, "-1000000000000000000000"},
      {1e16, "10000000000000000"},
      {1.5e17, "150000000000000000"},
      {12345678901234567000.0, "12345678901234567000"},  // not the binary value ...567168
      {123456789012345680000.0, "123456789012345680000"},
      {1e22 + 1, "10000000000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {1e-5, "0.00001"},
      {1e-7, "0.0000001"},
      {-1.25e-10, "-0.000000000125"},
      {0.000123456789012345678, "0.00012345678901234567"},
      {std::numeric_limits<double>::min(), "0." + zeros307 + "22250738585072014"},
      {1e308, "1" + std::string(308, '0')},
      {123.456e-2, "1.23456"},
      {0.1, "0.1"},
  };
  for (const auto& c : cases) {
    std::string got = Val(c.x).cached();
    EXPECT_EQ(got, c.cached);
    EXPECT_EQ(got.find_first_of("eE"), std::string::npos) << got;
    // read_number returns an optional, and an empty one equals no number, so a text it refuses
    // fails here too.
    EXPECT_EQ(read_number(got), c.x) << got;
  }
  // Every power of ten a double holds, and the numbers just beside them.
  for (int e = -320; e <= 308; ++e) {
    double x = *read_number("1e" + std::to_string(e));
    for (double y : {x, std::nextafter(x, 0.0), std::nextafter(x, kInf)}) {
      std::string got = Val(y).cached();
      ASSERT_EQ(got.find_first_of("eE"), std::string::npos) << got;
      ASSERT_EQ(read_number(got), y) << got;
    }
  }
}

// Full mapping can change the length: ß becomes two letters, so six characters turn into seven.
// The literal "a\xff" "b" is split because b is a hex digit and would join the escape.
TEST(FormulaValue, UnicodeText) {
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_lower("ÄBC"), "äbc");
  EXPECT_EQ(char_count("straße"), 6u);
  // Ill-formed bytes count as one character each and never crash case mapping.
  EXPECT_EQ(char_count("a\xff" "b"), 3u);
  EXPECT_EQ(to_upper("a\xff"), "A\xef\xbf\xbd");
}

}  // namespace
}  // namespace halvane::formula
