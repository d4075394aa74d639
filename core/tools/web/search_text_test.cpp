#include "tools/web/search_text.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvane::web {
namespace {

using ::testing::ElementsAre;

TEST(Snippet, FoldsAndCutsAtFiveHundredCharacters) {
  EXPECT_EQ(snippet("  a \t\n b  "), "a b");
  const std::string exact(500, 'x');
  EXPECT_EQ(snippet(exact), exact);
  std::string longer = std::string(499, 'x') + "\xC3\xA9\xC3\xA9";  // 501 characters
  EXPECT_EQ(snippet(longer), std::string(499, 'x') + "\xC3\xA9\xE2\x80\xA6");
}

TEST(Between, FindsMarkersInAnyCaseAndKeepsTheText) {
  EXPECT_EQ(between("<TITLE>Home</TITLE>", "<title", "</title>"), ">Home");
  EXPECT_EQ(between("<title lang=en>A</title>", "<title", "</title>"), " lang=en>A");
  EXPECT_EQ(between("<title>no end", "<title", "</title>"), std::nullopt);
  EXPECT_EQ(between("</title><title>", "<title", "</title>"), std::nullopt);
  EXPECT_EQ(between("no title", "<title", "</title>"), std::nullopt);
}

TEST(ParseDdgLite, ReadsResultsAndSkipsAdsAndLinksWithoutAddress) {
  const std::string page = R"(<html><body><table>
<tr><td><a rel="nofollow" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%3Fx%3D1%26y%3D2&amp;rut=abc" class='result-link'>Example <b>A</b></a></td></tr>
<tr><td class='result-snippet'>First &amp; <b>best</b>
  snippet</td></tr>
<tr><td><a rel="nofollow" href="https://duckduckgo.com/y.js?ad_domain=x&amp;u3=1" class='result-link'>Ad</a></td></tr>
<tr><td class='result-snippet'>Buy now</td></tr>
<tr><td><a class="result-link">No address</a></td></tr>
<tr><td><a href=//example.org/b class=result-link>Bare</a></td></tr>
<tr><td><a href='https://example.net/c' class='result-link'>Direct</a></td></tr>
<tr><td class='result-snippet'>Third</td></tr>
</table></body></html>)";
  EXPECT_THAT(parse_ddg_lite(page),
              ElementsAre(Hit{"Example A", "https://example.com/a?x=1&y=2", "First & best snippet"},
                          Hit{"Bare", "https://example.org/b", ""},
                          Hit{"Direct", "https://example.net/c", "Third"}));
}

TEST(ParseDdgLite, EdgeShapes) {
  EXPECT_TRUE(parse_ddg_lite("<html>nothing here</html>").empty());
  // No "</a>": the title is empty and the link ends at its ">".
  EXPECT_THAT(parse_ddg_lite("<a href='https://e.com/' class='result-link'>t"),
              ElementsAre(Hit{"", "https://e.com/", ""}));
  // An unterminated quote gives no address.
  EXPECT_TRUE(parse_ddg_lite("<a href='https://e.com/ class=result-link>t</a>").empty());
  // A snippet without "</td>" is empty.
  EXPECT_THAT(parse_ddg_lite("<a href=https://e.com/ class=result-link>t</a><td class=result-snippet>s"),
              ElementsAre(Hit{"t", "https://e.com/", ""}));
  // Two uddg parameters: the text up to the second.
  EXPECT_THAT(parse_ddg_lite("<a href='/l/?uddg=https%3A%2F%2Fa.com%2F&uddg=https%3A%2F%2Fb.com' "
                             "class='result-link'>t</a>"),
              ElementsAre(Hit{"t", "https://a.com/", ""}));
}

TEST(ParseDdgLite, ManyLinksWithoutSnippetsStayLinear) {
  std::string page;
  for (int i = 0; i < 100000; ++i) page += "<a href=https://e.com/ class=result-link>t</a>";
  EXPECT_EQ(parse_ddg_lite(page).size(), 100000u);
}

}  // namespace
}  // namespace halvane::web
