#include <fstream>

#include <gtest/gtest.h>

#include "testing/tools/test_workspace.hpp"

namespace halvane::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


class Search : public WorkspaceTest {
 protected:
  std::string search(json args) {
    auto result = call("search_files", std::move(args));
    EXPECT_FALSE(result.is_error) << result.text;
    return result.text;
  }
};

TEST_F(Search, HitsNameFileLineAndTrimmedText) {
  put("a.txt", "Hello\n  hello world \t\nbye");
  put("sub/b.txt", "HELLO");
  put("sub/c.txt", "f(x) = y\n");
  EXPECT_EQ(search({{"pattern", "hello"}}), "a.txt:1: Hello\na.txt:2: hello world\nsub/b.txt:1: HELLO");
  EXPECT_EQ(search({{"pattern", "hello"}, {"ignore_case", false}}), "a.txt:2: hello world");
  EXPECT_EQ(search({{"pattern", "hello"}, {"ignore_case", "no"}}), search({{"pattern", "hello"}}));
  EXPECT_EQ(search({{"pattern", "hello"}, {"path", "sub"}}), "sub/b.txt:1: HELLO");
  EXPECT_EQ(search({{"pattern", "^b"}}), "a.txt:3: bye");
  EXPECT_EQ(search({{"pattern", "wor.d\\s*$"}}), "a.txt:2: hello world");
  EXPECT_EQ(search({{"pattern", "F\\(X"}}), "sub/c.txt:1: f(x) = y");
  // Not a valid expression: its text is searched for, in any letter case
  // whatever ignore_case says.
  EXPECT_EQ(search({{"pattern", "("}}), "sub/c.txt:1: f(x) = y");
  EXPECT_EQ(search({{"pattern", "F(X"}}), "sub/c.txt:1: f(x) = y");
  EXPECT_EQ(search({{"pattern", "F(X"}, {"ignore_case", false}}), "sub/c.txt:1: f(x) = y");
  EXPECT_EQ(search({{"pattern", "X) = Y"}, {"ignore_case", false}}), "sub/c.txt:1: f(x) = y");
  EXPECT_EQ(search({{"pattern", "F\\(X"}, {"ignore_case", false}}), "No matches.");
  EXPECT_EQ(search({{"pattern", "zebra"}}), "No matches.");
  EXPECT_EQ(call("search_files", json{{"pattern", 5}}), ToolResult::error("missing string argument `pattern`"));
  EXPECT_EQ(call("search_files", json{{"pattern", "x"}, {"path", "/"}}),
            ToolResult::error(confine::outside_message("/", ws)));
}

TEST_F(Search, LinesAreMatchedOneByOne) {
  put("crlf.txt", "word\r\nend\r\nmid dle\r\n");
  put("anchors.txt", "hello a\nhello b\nx hello\n");
  EXPECT_EQ(search({{"pattern", "d$"}}), "crlf.txt:1: word\ncrlf.txt:2: end");
  EXPECT_EQ(search({{"pattern", "\\Ahello"}}), "anchors.txt:1: hello a\nanchors.txt:2: hello b");
  EXPECT_EQ(search({{"pattern", "(?-m)hello$"}}), "anchors.txt:3: x hello");
  EXPECT_EQ(search({{"pattern", "a\\nhello"}}), "No matches.");
  EXPECT_EQ(search({{"pattern", "o\\s+h"}}), "No matches.");
  EXPECT_EQ(search({{"pattern", "\\bb$"}}), "anchors.txt:2: hello b");
  put("kelvin.txt", "x_1 \xE2\x84\xAA\n");  // KELVIN SIGN, which folds to k
  EXPECT_EQ(search({{"pattern", "x_1 k"}}), "kelvin.txt:1: x_1 \xE2\x84\xAA");
  EXPECT_EQ(search({{"pattern", "X_1 K$"}}), "kelvin.txt:1: x_1 \xE2\x84\xAA");
  // Case-sensitive searches look for the text every match starts with first.
  EXPECT_EQ(search({{"pattern", "mid dle$"}, {"ignore_case", false}}), "crlf.txt:3: mid dle");
  EXPECT_EQ(search({{"pattern", "hello [ab]$"}, {"ignore_case", false}}), "anchors.txt:1: hello a\nanchors.txt:2: hello b");
  EXPECT_EQ(search({{"pattern", "helloX?"}, {"ignore_case", false}}), "anchors.txt:1: hello a\nanchors.txt:2: hello b\nanchors.txt:3: x hello");
  EXPECT_EQ(search({{"pattern", "zzz|end"}, {"ignore_case", false}}), "crlf.txt:2: end");
  EXPECT_EQ(search({{"pattern", "a\nhello"}, {"ignore_case", false}}), "No matches.");
}

TEST_F(Search, LongLinesAreCutToTheirFirst240Characters) {
  std::string line;
  for (int i = 0; i < 300; ++i) line += "\xC3\xA9";
  put("long.txt", "   match " + line + "\n");
  EXPECT_EQ(search({{"pattern", "match"}}), "long.txt:1: match " + line.substr(0, 2 * 234));
}

TEST_F(Search, StopsAtTwoHundredHits) {
  std::string lines;
  for (int i = 0; i < 250; ++i) lines += "hit\n";
  put("many.txt", lines);
  put("z.txt", "hit\n");
  auto text = search({{"pattern", "hit"}});
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
  EXPECT_TRUE(text.ends_with("many.txt:200: hit\n" + ellipsis + " stopped at 200 matches"));
}

TEST_F(Search, SkipsWhatItMustNotRead) {
  put("big.txt", "needle\n" + std::string(2000000, 'x'));
  put("limit.txt", std::string(2000000 - 7, 'x') + "\nneedle");
  put("binary.bin", std::string("needle\n\xFF\xFE", 9));
  put("node_modules/m.js", "needle");
  put(".git/HEAD", "needle");
  put("dist/x/y.txt", "needle");
  put("target.txt", "needle");
  std::ofstream(outside / "key") << "needle outside\n";
  link("key_link", outside / "key");
  link("dir_link", outside);
  link("in_link", "target.txt");
  link("loop1", "loop2");
  link("loop2", "loop1");
  EXPECT_EQ(search({{"pattern", "needle"}}), "in_link:1: needle\nlimit.txt:2: needle\ntarget.txt:1: needle");
}

}  // namespace
}  // namespace halvane::tools
