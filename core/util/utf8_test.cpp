#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace halvane {
namespace {

TEST(Utf8, Validity) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"h\xC3\xA9llo", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"a\x80", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(utf8::valid(text), ok) << text;
}

TEST(Utf8, LengthCountsCharactersAcrossWords) {
  // Multi-byte characters at every offset of the eight-byte words.
  for (std::size_t pad = 0; pad < 9; ++pad) {
    const std::string text = std::string(pad, 'a') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + "tail-end" + "\xC3\xA9";
    EXPECT_EQ(utf8::length(text), pad + 3 + 8 + 1) << pad;
  }
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "ab\xC3\xA9\xE2\x82\xAC";  // 4 characters, 7 bytes
  EXPECT_EQ(utf8::length(long_text), 160u);
  EXPECT_EQ(utf8::length(""), 0u);
  EXPECT_EQ(utf8::length(std::string(77, '\x80')), 0u);  // stray continuation bytes start nothing
}

TEST(Utf8, PrefixesNeverSplitACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀 : 1+2+3+4 bytes
  EXPECT_EQ(utf8::prefix_bytes(text, 0), "");
  EXPECT_EQ(utf8::prefix_bytes(text, 1), "a");
  EXPECT_EQ(utf8::prefix_bytes(text, 2), "a");
  EXPECT_EQ(utf8::prefix_bytes(text, 3), "a\xC3\xA9");
  EXPECT_EQ(utf8::prefix_bytes(text, 5), "a\xC3\xA9");
  EXPECT_EQ(utf8::prefix_bytes(text, 9), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(utf8::prefix_bytes(text, 10), text);
  EXPECT_EQ(utf8::prefix_bytes(text, 99), text);

  EXPECT_EQ(utf8::prefix_chars(text, 0), "");
  EXPECT_EQ(utf8::prefix_chars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8::prefix_chars(text, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(utf8::prefix_chars(text, 4), text);
  EXPECT_EQ(utf8::prefix_chars(text, 5), text);
  EXPECT_EQ(utf8::length(text), 4u);
}

TEST(Utf8, RepairReplacesEachMaximalInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ok", "ok"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                  // one truncated sequence, one replacement
      {"\xE2\x82" "x", r + "x"},
      {"\xC0\xAF", r + r},              // overlong lead is invalid on its own
      {"\xED\xA0\x80", r + r + r},      // surrogate: each byte
      {"\xF0\x9F\x98", r},
      {"h\xC3\xA9", "h\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8::repair(in), out);
    EXPECT_TRUE(utf8::valid(utf8::repair(in)));
  }
}

}  // namespace
}  // namespace halvane
