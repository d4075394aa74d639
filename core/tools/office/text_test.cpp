/*
 * Pins down, on literal inputs with no shared state, how esc() makes text fit for XML and how
 * trim(), is_blank() and count_words() judge Unicode white space.
 */
#include <gtest/gtest.h>

#include "tools/office/text.hpp"
#include "tools/office/xml.hpp"

namespace halvane::office {
namespace {

TEST(Esc, EscapesMarkupAndDropsWhatXmlCannotCarry) {
  struct Case {
    std::string text, want;
  };
  // The NUL case passes its length, since a bare literal would end at "a". A surrogate's three
  // bytes give three U+FFFD, but a cut two-byte sequence gives one.
  const Case cases[] = {
      {"x<y & z>w", "x&lt;y &amp; z&gt;w"},
      {"say \"hi\" it's", "say &quot;hi&quot; it's"},
      {"a\fb", "ab"},
      {std::string("a\0b", 3), "ab"},
      {"tab\tlf\ncr\r.", "tab\tlf\ncr\r."},
      {"\x01\x1f\x7f", "\x7f"},
      {"caf\u00e9 \u2603 \U0001F600", "caf\u00e9 \u2603 \U0001F600"},
      {"a\uFFFEb\uFFFFc\uFFFDd", "abc\uFFFDd"},
      // Broken UTF-8 (a lone surrogate, a cut sequence, a stray byte) becomes U+FFFD.
      {"x\xed\xa0\x80y", "x\uFFFD\uFFFD\uFFFDy"},
      {"a\xe2\x82<", "a\uFFFD&lt;"},
      {"\xff&\xc3\xa9", "\uFFFD&amp;\u00e9"},
      {"", ""},
  };
  // The input is streamed because all cases fail at this same line.
  for (const Case& c : cases) EXPECT_EQ(esc(c.text), c.want) << c.text;
}

TEST(Text, TrimsAndCountsByUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  \u00a0Q3 plan\u2003\n"), "Q3 plan");
  EXPECT_EQ(trim("\u3000"), "");
  EXPECT_EQ(trim("\xff "), "\xff");
  EXPECT_TRUE(is_blank(" \t\u2028 "));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words("   "), 0u);
  EXPECT_EQ(count_words("one two\u00a0three\u3000four\tfive\n"), 5u);
  // A word is any run without white space, so a lone symbol counts.
  EXPECT_EQ(count_words("\u2611 done"), 2u);
  EXPECT_EQ(count_words("caf\u00e9"), 1u);
}

}  // namespace
}  // namespace halvane::office
