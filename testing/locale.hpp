#pragma once
// Runs a test under a German C locale, whose decimal separator is a comma,
// and puts the earlier locale back afterwards. scripts/setup makes the
// locale available; a machine without it fails the test rather than letting
// it pass in the C locale, where the comma never shows.
//
//   halvane::testing::GermanLocale german;
//   EXPECT_EQ(written_number(), "1.5");
#include <clocale>
#include <string>

#include <gtest/gtest.h>

namespace halvane::testing {

inline constexpr const char* german_locale = "de_DE.UTF-8";

class GermanLocale {
 public:
  GermanLocale() {
    if (const char* old = std::setlocale(LC_ALL, nullptr)) old_ = old;
    active_ = std::setlocale(LC_ALL, german_locale) != nullptr;
    EXPECT_TRUE(active_) << german_locale << " is not installed: scripts/setup makes it available";
    // The comma is what the tests are about; make sure it is in force.
    if (active_) {
      EXPECT_EQ(std::string(std::localeconv()->decimal_point), ",");
    }
  }
  ~GermanLocale() { std::setlocale(LC_ALL, old_.c_str()); }
  GermanLocale(const GermanLocale&) = delete;
  GermanLocale& operator=(const GermanLocale&) = delete;

  bool active() const { return active_; }

 private:
  std::string old_ = "C";
  bool active_ = false;
};

}  // namespace halvane::testing
