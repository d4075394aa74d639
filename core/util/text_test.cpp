#include "util/text.hpp"

#include <string>
#include <string_view>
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
  std::string out = "kept";
  text::append_collapsed(out, "\u3000 a\u2028\u2029b\u0085");
  EXPECT_EQ(out, "kepta b");
}

TEST(Text, PercentCoding) {
  struct Case {
    std::string (*code)(std::string_view);
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {text::percent_encode, "a b/\xC3\xBC~", "a%20b%2F%C3%BC~"},
      {text::percent_encode, "", ""},
      {text::percent_encode, "a-b._~Z9+", "a-b._~Z9%2B"},
      {text::form_encode, "salt & pepper 1+1", "salt+%26+pepper+1%2B1"},
      {text::form_encode, "a-b._~Z9", "a-b._~Z9"},
      {text::form_encode, "\xC3\xA9/?", "%C3%A9%2F%3F"},
      // A path keeps its "+" and its bytes as they are.
      {text::percent_decode, "/a+b%2fc%zz%4", "/a+b/c%zz%4"},
      {text::percent_decode, "%63ore%FF%", "core\xFF%"},
      {text::form_decode, "a+b%2fc%zz%4", "a b/c%zz%4"},
      {text::form_decode, "a+b%26c%zz%4", "a b&c%zz%4"},
      {text::form_decode, "%2B%", "+%"},
      {text::form_decode, "%ff", "\xEF\xBF\xBD"},  // invalid UTF-8 repaired
      {text::form_decode, "%FF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace halvane
