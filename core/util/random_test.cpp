#include "util/random.hpp"

#include <gtest/gtest.h>

namespace halvane {
namespace {

TEST(RandomHex, LengthDigitsAndNoRepeats) {
  std::string a = random_hex(32), b = random_hex(32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(random_hex(0), "");
}

}  // namespace
}  // namespace halvane
