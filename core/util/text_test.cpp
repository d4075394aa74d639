#include "util/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvane {
namespace {

TEST(Text, AsciiFoldingLeavesOtherBytesAlone) {
  EXPECT_EQ(text::ascii_lower("GPT-4o Ünï"), "gpt-4o \xC3\x9Cn\xC3\xAF");
  EXPECT_TRUE(text::iequals_ascii("Content-Type", "content-type"));
  EXPECT_FALSE(text::iequals_ascii("\xC3\x9C", "\xC3\xBC"));
  EXPECT_FALSE(text::iequals_ascii("ab", "abc"));
  EXPECT_EQ(text::trim_ascii("\t\r\n x y \f\v"), "x y");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  x  ", "x"},
      {"\u00A0\u2003x\u3000\u0085", "x"},
      {"\u200Bx", "\u200Bx"},  // a zero-width space is no white space
      {"\u202Fa b\u205F\u1680\u2028\u2029", "a b"},
      {"\u2000\u200Ax\u200A", "x"},
      {"", ""},
      {"\u3000", ""},
      {"\xE2\x80", "\xE2\x80"},  // a cut-off character stays
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
  EXPECT_EQ(text::trim_start(" \u00A0x "), "x ");
  EXPECT_EQ(text::trim_end(" x\u00A0 "), " x");
}

TEST(Text, CollapsesRunsOfWhiteSpace) {
  EXPECT_EQ(text::collapse_spaces("  a \t\n b\u00A0\u3000c  "), "a b c");
  EXPECT_EQ(text::collapse_spaces("\u2003"), "");
  EXPECT_EQ(text::collapse_spaces("x\u200By"), "x\u200By");
  EXPECT_TRUE(text::blank(" \u00A0\n"));
  EXPECT_FALSE(text::blank(" . "));
}

}  // namespace
}  // namespace halvane
