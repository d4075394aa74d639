#include "desktop/framework/updater/version.hpp"

#include <gtest/gtest.h>

namespace halvane::updater {
namespace {

TEST(Version, OrdersByPrecedence) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  for (auto c : {Case{"0.1.1", "0.2.0"}, Case{"0.1.1", "0.1.10"}, Case{"0.9.9", "1.0.0"},
                 Case{"1.0.0-rc.1", "1.0.0"}, Case{"1.0.0-alpha", "1.0.0-alpha.1"},
                 Case{"1.0.0-alpha.2", "1.0.0-alpha.10"}, Case{"1.0.0-2", "1.0.0-alpha"},
                 Case{"1.0.0-beta", "1.0.0-rc"}}) {
    auto lower = Version::parse(c.lower);
    auto higher = Version::parse(c.higher);
    ASSERT_TRUE(lower && higher) << c.lower << " " << c.higher;
    EXPECT_LT(*lower, *higher) << c.lower << " < " << c.higher;
    EXPECT_GT(*higher, *lower) << c.higher << " > " << c.lower;
  }
  EXPECT_EQ(*Version::parse("0.2.0+build.7"), *Version::parse("v0.2.0"));
}

TEST(Version, RefusesWhatIsNoSemanticVersion) {
  for (auto text : {"", "0.2", "0.2.0.1", "01.2.0", "0.2.x", "0.2.0-", "0.2.0-01", "0.2.0+", " 0.2.0",
                    "0.2.0-a..b", "-1.0.0", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(Version::parse(text)) << text;
  }
}

}  // namespace
}  // namespace halvane::updater
