/*
 * Tests address classes, URL parsing, reference resolution and the removal of credentials through
 * the public functions. The first two tests run over tables and print the input of a failing row;
 * the others state single expectations, several of which dereference the result directly and so
 * rely on the parse succeeding.
 */
#include "tools/web/address.hpp"

#include <string>

#include <gtest/gtest.h>

namespace halvane::web {
namespace {

TEST(Classify, EveryRefusedClassAndSomePublicOnes) {
  struct Case {
    const char* address;
    AddressClass expected;
  };
  const Case cases[] = {
      {"127.0.0.1", AddressClass::loopback},
      {"127.255.255.254", AddressClass::loopback},
      {"::1", AddressClass::loopback},
      {"10.0.0.1", AddressClass::private_},
      {"172.16.0.1", AddressClass::private_},
      {"172.31.255.255", AddressClass::private_},
      {"192.168.1.1", AddressClass::private_},
      {"fc00::1", AddressClass::private_},
      {"fd12:3456::1", AddressClass::private_},
      {"169.254.169.254", AddressClass::link_local},
      {"fe80::1", AddressClass::link_local},
      {"100.64.0.1", AddressClass::shared},
      {"100.127.255.255", AddressClass::shared},
      {"224.0.0.1", AddressClass::multicast},
      {"239.255.255.250", AddressClass::multicast},
      {"ff02::1", AddressClass::multicast},
      {"255.255.255.255", AddressClass::broadcast},
      {"0.0.0.0", AddressClass::unspecified},
      {"0.1.2.3", AddressClass::unspecified},
      {"::", AddressClass::unspecified},
      {"240.0.0.1", AddressClass::reserved},
      {"::ffff:127.0.0.1", AddressClass::loopback},
      {"::ffff:10.0.0.1", AddressClass::private_},
      {"::ffff:169.254.169.254", AddressClass::link_local},
      {"::127.0.0.1", AddressClass::loopback},
      {"::10.0.0.1", AddressClass::private_},
      {"8.8.8.8", AddressClass::public_},
      {"172.32.0.1", AddressClass::public_},
      {"100.128.0.1", AddressClass::public_},
      {"::ffff:93.184.216.34", AddressClass::public_},
      // Special-purpose blocks that are not globally reachable.
      {"198.18.0.1", AddressClass::benchmarking},
      {"198.19.255.255", AddressClass::benchmarking},
      {"198.20.0.1", AddressClass::public_},
      {"192.0.0.8", AddressClass::reserved},
      {"192.0.1.1", AddressClass::public_},
      {"192.0.2.1", AddressClass::documentation},
      {"198.51.100.7", AddressClass::documentation},
      {"203.0.113.9", AddressClass::documentation},
      {"192.88.99.1", AddressClass::reserved},
      {"2001:db8::1", AddressClass::documentation},
      {"3fff::1", AddressClass::documentation},
      {"2001:2::1", AddressClass::benchmarking},
      {"2001:10::1", AddressClass::reserved},
      {"100::1", AddressClass::reserved},
      {"5f00::1", AddressClass::reserved},
      {"2001:4860:4860::8888", AddressClass::public_},
      {"2606:4700::1111", AddressClass::public_},
      // IPv6 forms that carry an IPv4 address are judged by it.
      {"::ffff:0:127.0.0.1", AddressClass::loopback},
      {"::ffff:0:8.8.8.8", AddressClass::public_},
      {"64:ff9b::127.0.0.1", AddressClass::loopback},
      {"64:ff9b::10.0.0.1", AddressClass::private_},
      {"64:ff9b::169.254.169.254", AddressClass::link_local},
      {"64:ff9b::93.184.216.34", AddressClass::public_},
      {"64:ff9b:1::1", AddressClass::reserved},
      {"2002:7f00:1::", AddressClass::loopback},
      {"2002:c0a8:101::1", AddressClass::private_},
      {"2002:a9fe:a9fe::", AddressClass::link_local},
      {"2002:5db8:d822::1", AddressClass::public_},
      {"2001:0:808:808::80ff:fffe", AddressClass::loopback},  // Teredo client 127.0.0.1
      {"2001:0:a00:1::a247:27dd", AddressClass::private_},    // Teredo server 10.0.0.1
      {"2001:0:808:808::a247:27dd", AddressClass::public_},   // 8.8.8.8 and 93.184.216.34
  };
  for (const auto& c : cases) {
    // make_address throws on a malformed row, which would end the test at that row instead of
    // reporting a wrong class.
    EXPECT_EQ(classify(asio::ip::make_address(c.address)), c.expected) << c.address;
  }
}

// The first rows are spellings of one address: 2130706433 is 127 * 16777216 + 1, 017700000001 is
// the same number in octal, and in 127.1 the last number fills the remaining three bytes.
TEST(ParseUrl, NormalisesTheWayLibcurlConnects) {
  // The port is what the URL writes or, when it writes none, the scheme's default, so the http
  // rows expect 80 and the https row 443.
  struct Case {
    const char* url;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"http://0x7f.1/", "127.0.0.1", 80},
      {"http://2130706433/", "127.0.0.1", 80},
      {"http://017700000001/", "127.0.0.1", 80},
      {"http://127.1:8080/a", "127.0.0.1", 8080},
      {"http://0/", "0.0.0.0", 80},
      {"http://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1", 80},
      {"https://User:Pw@Example.COM/x", "example.com", 443},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    // This must be an ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
  }
  EXPECT_TRUE(parse_url("https://u:p@e.com/")->has_userinfo);
  EXPECT_FALSE(parse_url("https://e.com/")->has_userinfo);
  // parse_url does not ask libcurl to encode anything, so a raw space in the host makes the parse
  // fail.
  EXPECT_FALSE(parse_url("http://ex ample.com/"));
  // A scheme other than http is parsed and reported, not refused; refusing it is left to the
  // caller.
  EXPECT_EQ(parse_url("ftp://e.com/")->scheme, "ftp");
}

TEST(ResolveReference, RelativeAndAbsoluteLocations) {
  // The path has two segments and a query, so the cases below show which of them a reference
  // replaces.
  auto base = *parse_url("http://a.com/x/y?q=1");
  // A relative name replaces the last segment and drops the query.
  EXPECT_EQ(resolve_reference(base, "z")->text, "http://a.com/x/z");
  EXPECT_EQ(resolve_reference(base, "/root")->text, "http://a.com/root");
  // A reference that starts with two slashes names a new host but keeps the scheme of the base.
  EXPECT_EQ(resolve_reference(base, "//b.com/p")->text, "http://b.com/p");
  EXPECT_EQ(resolve_reference(base, "https://c.com/")->host, "c.com");
  // An absolute reference may change the scheme, and the result is still returned so that the
  // caller can judge it.
  EXPECT_EQ(resolve_reference(base, "ftp://d.com/")->scheme, "ftp");
}

TEST(WithoutUserinfo, StripsOnlyTheCredentials) {
  // Of the three "@" only the first lies in the authority. The port, path and query come through
  // unchanged.
  EXPECT_EQ(without_userinfo("https://u:p@host:8/a@b?c=d@e"), "https://host:8/a@b?c=d@e");
  EXPECT_EQ(without_userinfo("https://host/a?x=1"), "https://host/a?x=1");
  // With no slash after the host, the authority runs to the end of the text.
  EXPECT_EQ(without_userinfo("http://u@h"), "http://h");
  EXPECT_EQ(without_userinfo("not a url"), "not a url");
}

}  // namespace
}  // namespace halvane::web
