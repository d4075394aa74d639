/*
 * Checks the form parser, the comparison and search helpers, the random state and the token checks
 * on fixed inputs, with malformed ones among them. Tokens for the expiry test are put together by
 * token_with_payload.
 */
#include "providers/orvix_codec.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace halvane::providers::orvix_account {
namespace {

TEST(OrvixCodec, Forms) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The %2B decodes to "+", the empty piece between the two "&" is dropped, and "flag" gets an
  // empty value.
  EXPECT_EQ(parse_form("state=x&token=a%2Bb&&flag"), (Pairs{{"state", "x"}, {"token", "a+b"}, {"flag", ""}}));
  EXPECT_EQ(parse_form("&&"), Pairs{});
  EXPECT_EQ(parse_form("a=1=2&a=3"), (Pairs{{"a", "1=2"}, {"a", "3"}}));
}

TEST(OrvixCodec, SmallPrimitives) {
  EXPECT_FALSE(constant_time_eq("abc", "abcd"));
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_TRUE(constant_time_eq("abc", "abc"));
  EXPECT_FALSE(constant_time_eq("abc", "abd"));
  EXPECT_EQ(find("ab\r\n\r\ncd", "\r\n\r\n"), 2u);
  EXPECT_EQ(find("ab", "abc"), std::nullopt);

  const std::string state = random_state();
  // 32 bytes are 256 bits; at 6 bits per character that takes 43 characters when no padding is
  // added.
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(random_state(), state);

  EXPECT_TRUE(is_bearer_token("eyJ.a-b_c~d+e/f=="));
  for (std::string_view bad : {"", "a b", "a\r\nX-Evil: 1", "a=b", "=", "t\x01"}) EXPECT_FALSE(is_bearer_token(bad));
}

// Only the middle part matters to jwt_expiry; the first and last are fixed text and no signature
// is checked. `pad` adds "==" whatever the length, which works because trailing "=" is stripped
// before decoding.
std::string token_with_payload(std::string_view payload, bool pad = false) {
  std::string body = base64::encode_url(payload);
  if (pad) body += "==";
  return "eyJhbGciOiJIUzI1NiJ9." + body + ".sig";
}

TEST(OrvixCodec, TokenExpiry) {
  EXPECT_EQ(jwt_expiry(token_with_payload(R"({"exp":1700000000})")), 1700000000);
  EXPECT_EQ(jwt_expiry(token_with_payload(R"({"exp":1700000000,"sub":"x"})", true)), 1700000000);
  // Without a second ".", the rest after the first is the payload.
  EXPECT_EQ(jwt_expiry("h." + base64::encode_url(R"({"exp":5})")), 5);
  // Each token fails at a different step: no ".", bad Base64, a fractional, missing, string or too
  // large "exp", and text that is not JSON. The 1000 nested arrays show that deep nesting also
  // ends in none.
  for (const std::string& none :
       {std::string("no-dots"), std::string("a.!!!.b"), token_with_payload(R"({"exp":1.7e9})"),
        token_with_payload(R"({"sub":"x"})"), token_with_payload(R"({"exp":"1"})"),
        token_with_payload(R"({"exp":18446744073709551615})"), token_with_payload("not json"),
        token_with_payload(std::string(1000, '[') + std::string(1000, ']'))})
    EXPECT_EQ(jwt_expiry(none), std::nullopt) << none;
}

}  // namespace
}  // namespace halvane::providers::orvix_account
