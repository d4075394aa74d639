/*
 * Checks the three converters against tables of inputs and exact expected strings, then feeds them
 * huge repetitive input. The page conversion rows are test parameters and run as separate tests,
 * while the entity and tag rows are looped over inside a single test each. The large inputs carry
 * no time check of their own: a pass that became quadratic would show as a very long run, not as a
 * failed expectation.
 */
#include "tools/web/html_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace halvane::web {
namespace {

// `name` takes no part in the comparison; it only labels the row in test output.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case. It
// makes a failing parameter show as its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HtmlToText : public ::testing::TestWithParam<Case> {};

// The whole string is compared, so a stray space or trailing line break fails too.
TEST_P(HtmlToText, Converts) { EXPECT_EQ(html_to_text(GetParam().in), GetParam().out); }

// Expected values follow from both passes and the final folding. In "table_row" the row tags give
// line breaks and each cell tag, opening or closing, gives " | ", so two bars meet between a and b
// and fold to "| a | | b |". In "paragraphs" the closing and the next opening tag each give a
// break, which leaves one empty line.
INSTANTIATE_TEST_SUITE_P(
    Rules, HtmlToText,
    ::testing::Values(
        Case{"empty", "", ""},
        Case{"script_any_case", "<SCRIPT>x()</Script>Hi", "Hi"},
        Case{"unclosed_script_drops_rest", "a<script>x() b c", "a"},
        Case{"header_is_not_head", "<header>Top</header>", "Top"},
        Case{"close_with_space_does_not_end", "<script>x</script >y", ""},
        Case{"all_dropped_kinds",
             "<style>s</style><noscript>n</noscript><svg>v</svg><nav>m</nav>a<footer>f</footer>"
             "<template>t</template><iframe>i</iframe>b",
             "ab"},
        Case{"head_dropped", "<html><head><title>T</title></head><body>x</body>", "x"},
        Case{"head_without_its_end_stops_at_body", "<head><meta charset=utf-8><body><p>Kept", "Kept"},
        Case{"self_closed_dropped_alone", "<nav/>one <svg width=1 /> two <iframe src=x/>three",
             "one two three"},
        Case{"nesting_not_counted", "<nav><nav>a</nav>b</nav>c", "bc"},
        Case{"paragraphs", "<p>a</p><p>b</p>", "a\n\nb"},
        Case{"source_lines_survive", "<p>one\ntwo</p>\n\n\n\nthree", "one\ntwo\n\nthree"},
        Case{"crlf_lines", "a\r\nb\r\n", "a\nb"},
        Case{"list", "<ul><li>One</li><li>Two</li></ul>", "- One\n- Two"},
        Case{"heading", "<h2 id=x>Intro</h2>text", "## Intro\ntext"},
        Case{"h6", "<H6>x</H6>", "###### x"},
        Case{"table_row", "<tr><td>a</td><td>b</td></tr>", "| a | | b |"},
        Case{"nested_tables", "<table><tr><td><table><tr><th>x</th></tr></table></td></tr></table>",
             "|\n\n| x |\n\n|"},
        Case{"br_self_closed", "a<br/>b", "a\nb"},
        Case{"comment", "a<!-- note -->b", "ab"},
        Case{"comment_holding_gt", "a<!-- x > y -->b", "a y -->b"},
        Case{"misnested", "<b><i>a</b></i><div>b", "a\nb"},
        Case{"unclosed_tag_at_end", "text<", "text"},
        Case{"unterminated_tag", "a <b class=x", "a"},
        Case{"stray_lt_is_text", "if a < b and c > d", "if a < b and c > d"},
        Case{"escaped_tag_is_text", "&lt;p&gt;x", "<p>x"},
        Case{"nbsp_folds", "a&nbsp;&nbsp;b", "a b"},
        Case{"unicode_whitespace_folds", "a\xC2\xA0\xE2\x80\x83"
                                         "b\xE3\x80\x80 c",
             "a b c"},
        Case{"no_leading_or_double_blank_lines", "<p></p><p></p>x<p></p><p></p><p></p>y<p></p>",
             "x\n\ny"}));

struct EntityCase {
  std::string in;
  std::string out;
};

TEST(DecodeEntities, Table) {
  // Rows sit on both sides of each limit: 1114112 is 0x110000, one above the highest scalar value,
  // and stays as written. In "&a&lt;" the first "&" finds the ";" but the name "a&lt" is unknown,
  // so only that "&" is copied and the scan still decodes "&lt;".
  const EntityCase cases[] = {
      {"no references", "no references"},
      {"&lt;b&gt;", "<b>"},
      {"&amp;&quot;&apos;&#39;", "&\"''"},
      {"&mdash;&ndash;&hellip;", "\xE2\x80\x94\xE2\x80\x93\xE2\x80\xA6"},
      {"&AMP;", "&AMP;"},
      {"&#65;&#x41;&#X41;", "AAA"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#x;", "&#x;"},
      {"&#+;", "&#+;"},
      {"&#+65;", "&#+65;"},
      {"&#x+41;", "&#x+41;"},
      {"&#-1;", "&#-1;"},
      {"&#xD800;", "&#xD800;"},
      {"&#1114112;", "&#1114112;"},
      {"&#99999999999999999999;", "&#99999999999999999999;"},
      {"&abcdefghij;", "&abcdefghij;"},  // ";" 11 bytes after "&"
      {"&#00000065;", "A"},              // ";" exactly 10 bytes after "&"
      {"&a&lt;", "&a<"},
      {"&", "&"},
      {"a & b", "a & b"},
      {"&#0;", "\xEF\xBF\xBD"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed input
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
}

TEST(StripTags, Table) {
  // A lone ">" is dropped, and the two spaces left around it fold into one. An unclosed tag takes
  // the rest of the text with it.
  const EntityCase cases[] = {
      {"<x>Hello <b>World</b>", "Hello World"},
      {"a > b", "a b"},
      {"  a\n\t b  ", "a b"},
      {"a <b", "a"},
      {"x &amp; y", "x & y"},
      {"1 < 2", "1 < 2"},
      {"<em>Ada</em>&nbsp;Lovelace", "Ada Lovelace"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_tags(c.in), c.out) << c.in;
}

TEST(HtmlToTextHostile, StaysLinearOnRepeatedOpenings) {
  // Many openings without a closing marker, and a far-away one: each pass
  // must still read the text a bounded number of times.
  std::string page;
  // Each head ends at the body tag right after it, yet the only closing marker is at the very end.
  // Searching for that marker afresh from each opening would read nearly the whole page 200000
  // times.
  for (int i = 0; i < 200000; ++i) page += "<head><body>x";
  page += "</head>";
  std::string deep(300000, '<');
  EXPECT_FALSE(html_to_text(page).empty());
  EXPECT_EQ(html_to_text(deep).size(), deep.size() - 1);  // "<<" is text; the last "<" opens a tag
  // The only ";" is out of reach for all but the last ten ampersands, and for those the name is
  // made of ampersands or empty, so nothing is decoded.
  std::string ampersands(2'000'000, '&');
  EXPECT_EQ(decode_entities(ampersands + ";"), ampersands + ";");
  std::string nested;
  // Nothing is ever closed here, so depth grows with length; a recursive conversion would risk
  // exhausting the stack.
  for (int i = 0; i < 100000; ++i) nested += "<div><table><tr><td>";
  EXPECT_NE(html_to_text(nested).find("|"), std::string::npos);
}

}  // namespace
}  // namespace halvane::web
