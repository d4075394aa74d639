/*
 * Checks reading and writing numbers in C notation. The two check functions hold the expectations
 * and run both in the process's current locale and under a German one, so any dependence on the
 * locale shows as a failure in one of the tests.
 */
#include "util/number.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/locale.hpp"

namespace halvane {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

struct ReadCase {
  const char* text;
  // Empty when the text must be refused.
  std::optional<double> value;
};

const std::vector<ReadCase>& read_cases() {
  static const std::vector<ReadCase> cases = {
      {"0.2", 0.2},   {"1234.5", 1234.5}, {"-1.5", -1.5},     {"+2", 2.0},      {"2.5E-3", 0.0025},
      {"1e21", 1e21}, {".5", 0.5},        {"5.", 5.0},        {"1e400", inf},   {"-1e400", -inf},
      {"1e-400", 0.0}, {"4e-320", 4e-320}, {"INF", inf},      {"1,5", {}},      {"1.5b", {}},
      {" 5", {}},     {"5 ", {}},         {"", {}},           {"+", {}},        {"+-1", {}},
      {"0x10", {}},   {"1.2.3", {}},
  };
  return cases;
}

void check_reads() {
  for (const auto& c : read_cases()) {
    auto got = number::read_f64(c.text);
    // Leaves the helper on a mismatch, so c.value below is set whenever got is.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.value) << c.text;
    }
  }
  // NaN is unequal to itself, so it cannot go through the table's equality check.
  EXPECT_TRUE(std::isnan(*number::read_f64("nan")));
  EXPECT_EQ(number::read_f32("1.5"), 1.5f);
  EXPECT_EQ(number::read_f32("0.1"), 0.1f);
  // 1e39 fits a double but lies beyond the largest float, about 3.4e38.
  EXPECT_EQ(number::read_f32("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(number::read_f32("1,5"), std::nullopt);
}

struct FixedCase {
  double value;
  int decimals;
  const char* text;
};

void check_fixed() {
  // printf's rounding: from the exact binary value, so 1.25 and 0.35 go down
  // and 2.5 ties to even.
  const std::vector<FixedCase> cases = {
      {1.5, 1, "1.5"},       {1536.0 / 1024, 1, "1.5"}, {1.25, 1, "1.2"},  {0.35, 1, "0.3"}, {2.5, 0, "2"},
      {3.5, 0, "4"},         {1234.5, 2, "1234.50"},    {-0.04, 1, "-0.0"}, {1e21, 0, "1000000000000000000000"},
      {1048575.0 / 1024, 1, "1024.0"},                  {inf, 1, "inf"},    {-inf, 0, "-inf"},
  };
  // 1048575.0 / 1024 is just under 1024, so rounding to one decimal carries up to 1024.0; -0.04
  // rounds to zero but keeps its sign.
  for (const auto& c : cases) EXPECT_EQ(number::fixed(c.value, c.decimals), c.text) << c.value;
}

TEST(Number, ReadsCNotationWholly) { check_reads(); }

TEST(Number, WritesFixedDecimalsAsPrintfRoundsThem) { check_fixed(); }

// The same texts where printf and strtod would use a comma.
TEST(GermanLocale, NumbersReadAndWriteAsInC) {
  testing::GermanLocale german;
  // Stop unless the locale is in force, since the checks would otherwise only repeat the tests
  // above.
  ASSERT_TRUE(german.active());
  check_reads();
  check_fixed();
}

}  // namespace
}  // namespace halvane
