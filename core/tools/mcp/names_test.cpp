/*
 * Checks the text-level parts of plugin support, with no process started. Names come first: prefix
 * and sanitized name together must stay unique and within max_name. Then the wire pieces:
 * LineSplitter cuts a byte stream into lines, and parse_line accepts one JSON value of bounded
 * depth or gives nullopt. Last comes StderrLines, which masks secrets, shortens lines and joins
 * the newest ones into a tail for error messages.
 */
#include "tools/mcp/names.hpp"

#include <gtest/gtest.h>

#include "tools/mcp/transport.hpp"
#include "tools/mcp/wire.hpp"

namespace halvane::tools::mcp {
namespace {

using nlohmann::json;

TEST(McpNames, PrefixesAndSanitizing) {
  // Replacement goes by character, not by byte: "é" takes two bytes in UTF-8 but gives one "_". In
  // the first row the "!" adds its own "_" before the "__", hence three.
  const std::vector<std::pair<std::string, std::string>> prefixes = {
      {"my plugin!", "my_plugin___"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst__"},
      {"é1", "_1__"},
      {"", "__"},
      {"A-b_9", "A-b_9__"},
  };
  for (const auto& [id, prefix] : prefixes) EXPECT_EQ(tool_prefix(id), prefix) << id;
  EXPECT_EQ(sanitize("read.file"), "read_file");
  EXPECT_EQ(sanitize("日本"), "__");
}

TEST(McpNames, LongAndClashingNamesStayDistinctAndWithinTheLimit) {
  // Both long names share their first 80 characters, so cutting alone would make them equal; the
  // hash of the server's name has to tell them apart.
  const std::string long_name(80, 'x');
  std::vector<json> listed = {{{"name", long_name}}, {{"name", long_name + "y"}}, {{"name", "a.b"}}, {{"name", "a_b"}},
                              {{"name", "a?b"}}};
  const auto specs = build_specs("p__", listed);
  ASSERT_EQ(specs.size(), 5u);
  for (const auto& s : specs) EXPECT_LE(s.name.size(), max_name) << s.name;
  EXPECT_NE(specs[0].name, specs[1].name);
  EXPECT_EQ(specs[0].name.substr(0, 20), "p__" + std::string(17, 'x'));
  EXPECT_EQ(specs[2].name, "p__a_b");
  EXPECT_EQ(specs[3].name, "p__a_b_2");
  EXPECT_EQ(specs[4].name, "p__a_b_3");
  EXPECT_EQ(specs[1].input_schema[std::string(name_key)], long_name + "y");
}

TEST(McpWire, LinesAreSplitAtLineFeedsAndBounded) {
  // The limit of 8 is checked when a line is asked for: pushing nine bytes without a line feed
  // succeeds, and next() throws.
  LineSplitter lines(8);
  lines.push("ab\r\ncd");
  EXPECT_EQ(lines.next(), "ab");
  EXPECT_EQ(lines.next(), std::nullopt);
  lines.push("e\n\nf\r");
  EXPECT_EQ(lines.next(), "cde");
  EXPECT_EQ(lines.next(), "");
  EXPECT_EQ(lines.next(), std::nullopt);
  // The "\r" stays because no line feed followed it, and a second rest() finds nothing.
  EXPECT_EQ(lines.rest(), "f\r");
  EXPECT_EQ(lines.rest(), std::nullopt);
  lines.push("123456789");
  EXPECT_THROW(lines.next(), LineTooLong);
}

TEST(McpWire, OnlyJsonWithinTheDepthLimitParses) {
  EXPECT_EQ(parse_line(R"({"a":[1,2]})"), json({{"a", {1, 2}}}));
  EXPECT_EQ(parse_line("{"), std::nullopt);
  EXPECT_EQ(parse_line("1 2"), std::nullopt);
  EXPECT_TRUE(parse_line(std::string(max_depth, '[') + std::string(max_depth, ']')));
  EXPECT_EQ(parse_line(std::string(max_depth + 1, '[') + std::string(max_depth + 1, ']')), std::nullopt);
}

TEST(McpStderr, TheTailKeepsTwentyMaskedLinesOfBoundedLength) {
  StderrLines lines({"s3cret", "s3cret-longer", ""}, 10);
  EXPECT_EQ(lines.tail(), "");
  for (int i = 1; i <= 25; ++i) lines.add("line " + std::to_string(i));
  std::string expected = "Plugin output: line 6";
  for (int i = 7; i <= 25; ++i) expected += " | line " + std::to_string(i);
  EXPECT_EQ(lines.tail(), expected);

  StderrLines masked({"s3cret", "s3cret-longer"}, 10);
  // The longer secret must be masked first, or "-longer" would be left readable.
  masked.add("k=s3cret-longer s3cret");
  masked.add("0123456789abc");
  // Masking comes before cutting: "12345678***" has 11 characters and is cut to 10. The other
  // order would leave "s3" in the tail.
  masked.add("12345678s3cret");
  EXPECT_EQ(masked.tail(), "Plugin output: k=*** *** | 0123456789… | 12345678**…");
}

}  // namespace
}  // namespace halvane::tools::mcp
