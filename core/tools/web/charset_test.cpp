/*
 * Tests finding a declared charset and decoding to UTF-8, including the fallback for names ICU
 * does not know.
 */
#include "tools/web/charset.hpp"

#include <gtest/gtest.h>

namespace halvane::web {
namespace {

TEST(Charset, ReadsTheDeclaredCharset) {
  EXPECT_EQ(charset_of("text/html; charset=ISO-8859-1"), "iso-8859-1");
  EXPECT_EQ(charset_of("text/html;charset=\"Shift_JIS\""), "shift_jis");
  EXPECT_EQ(charset_of("text/html"), "");
  EXPECT_EQ(meta_charset("<html><head><meta charset=\"windows-1251\"><title>x"), "windows-1251");
  EXPECT_EQ(meta_charset("<META http-equiv=Content-Type content='text/html; charset=koi8-r'>"), "koi8-r");
  // The 2000 spaces push the tag past the first 1024 bytes, where it is no longer looked for.
  EXPECT_EQ(meta_charset(std::string(2000, ' ') + "<meta charset=koi8-r>"), "");
}

TEST(Charset, DecodesToValidUtf8) {
  EXPECT_EQ(to_utf8("caf\xE9", "iso-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(to_utf8("\x93q\x94", "us-ascii"), "\xE2\x80\x9Cq\xE2\x80\x9D");  // read as windows-1252
  EXPECT_EQ(to_utf8("\x82\xA0", "shift_jis"), "\xE3\x81\x82");
  // A lone E9 begins a UTF-8 sequence that never completes, so it becomes U+FFFD, whose bytes are
  // EF BF BD.
  EXPECT_EQ(to_utf8("caf\xE9", ""), "caf\xEF\xBF\xBD");
  EXPECT_EQ(to_utf8("caf\xE9", "utf-8"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(to_utf8("caf\xE9", "no-such-charset"), "caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace halvane::web
