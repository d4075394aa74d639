/*
 * Runs the file tools on a workspace in a temporary layout and compares mostly whole result texts,
 * so a changed word in a message fails a test. Errors thrown inside a tool are expected back as
 * error results, in the same form as refusals the tool returns itself. The terminal and the office
 * reader come in through LocalTools::create, and small classes here take their part. Inputs sit on
 * both sides of the limits: depth, entry count, the bytes probed for NUL and the output budget.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/locale.hpp"
#include "testing/tools/test_workspace.hpp"
#include "util/error.hpp"

namespace halvane::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


class FileTools : public WorkspaceTest {};

TEST_F(FileTools, OffersTheFiveToolsAndRefusesWhatItDoesNotRun) {
  std::vector<std::string> names;
  for (const auto& s : tools->tools()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"list_files", "read_file", "write_file", "edit_file", "search_files"}));
  // Compared as text, so the order of keys counts: name comes first, while the keys inside the
  // schema are alphabetical.
  EXPECT_EQ(tools->tools()[0].to_json().dump(),
            R"js({"name":"list_files","description":"List files and folders in your workspace as a tree.",)js"
            R"js("input_schema":{"properties":{"depth":{"description":"Levels to show, 1-6 (default 2)","type":"integer"},)js"
            R"js("path":{"description":"Folder relative to the workspace (default \".\")","type":"string"}},"type":"object"}})js");
  EXPECT_EQ(tools->tools()[3].input_schema.dump(),
            R"js({"properties":{"new_text":{"type":"string"},"old_text":{"type":"string"},"path":{"type":"string"},)js"
            R"js("replace_all":{"type":"boolean"}},"required":["path","old_text","new_text"],"type":"object"})js");

  EXPECT_EQ(call("read_file", json::array()), ToolResult::error("tool arguments must be a JSON object"));
  // The arguments are checked before the name: an unknown tool called with a string reports the
  // string, not the tool.
  EXPECT_EQ(call("nope", "x"), ToolResult::error("tool arguments must be a JSON object"));
  EXPECT_EQ(call("run_command", json{{"command", "ls"}}), ToolResult::error("unknown tool run_command"));
  EXPECT_EQ(call("read_file", json::object()), ToolResult::error("missing string argument `path`"));

  // With files switched off, the tools are gone from the list and are also refused when called by
  // name.
  auto off = LocalTools::create(ws, false, false);
  EXPECT_TRUE(off->tools().empty());
  EXPECT_EQ(call("list_files", json::object(), off), ToolResult::error("unknown tool list_files"));
}

// run_command is plugged in from outside; its failures become error results.
class EchoTerminal : public Terminal {
 public:
  ToolSpec spec() const override { return {"run_command", "Run.", json{{"type", "object"}}}; }
  // args comes by value, so the coroutine has its own copy for as long as it runs. The Error
  // thrown here reaches whoever awaits the result.
  asio::awaitable<ToolResult> run(const LocalTools& tools, json args) const override {
    if (!args.contains("command")) throw Error("missing string argument `command`");
    co_return ToolResult::ok(tools.rel(tools.resolve("a/b")) + " " + args["command"].get<std::string>());
  }
};

// The terminal needs both the object and the third argument of create. With true it comes sixth,
// after the five file tools, or stands alone when files are off; with false its name is unknown
// although the object is there.
TEST_F(FileTools, TheTerminalIsOfferedAfterTheFileToolsWhenSwitchedOn) {
  auto shell = LocalTools::create(ws, true, true, {.terminal = std::make_shared<EchoTerminal>()});
  EXPECT_EQ(shell->tools().size(), 6u);
  EXPECT_EQ(shell->tools().back().name, "run_command");
  // a/b does not exist. Getting its name back through resolve and rel shows that the terminal was
  // handed working tools.
  EXPECT_EQ(call("run_command", json{{"command", "ls"}}, shell), ToolResult::ok("a/b ls"));
  EXPECT_EQ(call("run_command", json::object(), shell), ToolResult::error("missing string argument `command`"));
  auto files_off = LocalTools::create(ws, false, true, {.terminal = std::make_shared<EchoTerminal>()});
  EXPECT_EQ(files_off->tools().size(), 1u);
  auto terminal_off = LocalTools::create(ws, true, false, {.terminal = std::make_shared<EchoTerminal>()});
  EXPECT_EQ(call("run_command", json{{"command", "ls"}}, terminal_off), ToolResult::error("unknown tool run_command"));
}

TEST_F(FileTools, HumanSizes) {
  EXPECT_EQ(local::human(0), "0 B");
  EXPECT_EQ(local::human(512), "512 B");
  EXPECT_EQ(local::human(1023), "1023 B");
  EXPECT_EQ(local::human(1024), "1.0 KB");
  EXPECT_EQ(local::human(1536), "1.5 KB");
  EXPECT_EQ(local::human(1048575), "1024.0 KB");
  EXPECT_EQ(local::human(3145728), "3.0 MB");
}

TEST_F(FileTools, ListShowsATreeSortedByBytesWithSizes) {
  EXPECT_EQ(call("list_files", json::object()), ToolResult::ok("the workspace is empty"));
  fs::create_directories(ws / "empty");
  EXPECT_EQ(call("list_files", json{{"path", "empty"}}), ToolResult::ok("empty is empty"));
  // A folder that is not there yields no entries and reads as empty, not as an error.
  EXPECT_EQ(call("list_files", json{{"path", "missing"}}), ToolResult::ok("missing is empty"));

  put("B.txt", std::string(512, 'b'));
  put("a/x.txt", std::string(1536, 'x'));
  put("a/deep/y.txt", "y");
  put("node_modules/pkg/index.js", "js");
  put("c.txt", "");
  // Sets the length without writing 3 MB of data.
  fs::resize_file(ws / "c.txt", 3145728);
  link("link_in", "B.txt");
  link("link_out", outside);
  std::ofstream(outside / "big") << std::string(5000, 'o');
  link("link_out_file", outside / "big");
  // Capitals sort before small letters by byte, so B.txt leads. Links are not entered: the one
  // that leads inside shows its target's size, the two that lead outside show a bare name.
  // node_modules is named but not entered, though its pkg/ would be within depth 2. y.txt is
  // missing because it lies on the third level.
  const std::string tree =
      "B.txt  (512 B)\n"
      "a/\n"
      "  deep/\n"
      "  x.txt  (1.5 KB)\n"
      "c.txt  (3.0 MB)\n"
      "empty/\n"
      "link_in  (512 B)\n"
      "link_out\n"
      "link_out_file\n"
      "node_modules/";
  EXPECT_EQ(call("list_files", json::object()), ToolResult::ok(tree));
  EXPECT_EQ(call("list_files", json{{"path", "."}, {"depth", 2}}), ToolResult::ok(tree));
  EXPECT_EQ(call("list_files", json{{"path", 5}, {"depth", "3"}}), ToolResult::ok(tree));  // mistyped: defaults
  // Depth counts from the folder listed, not from the workspace. 0 is raised to 1 and shows deep/
  // without y.txt.
  EXPECT_EQ(call("list_files", json{{"path", "a"}, {"depth", 0}}), ToolResult::ok("deep/\nx.txt  (1.5 KB)"));
  EXPECT_EQ(call("list_files", json{{"path", "a"}, {"depth", 3}}),
            ToolResult::ok("deep/\n  y.txt  (1 B)\nx.txt  (1.5 KB)"));
  EXPECT_TRUE(call("list_files", json{{"path", "../"}}).is_error);
}

// Sizes in tool results keep their full stop where printf would write "1,5 KB".
class GermanLocaleFileTools : public FileTools {
 protected:
  // A member, so that it lives as long as the test body runs.
  halvane::testing::GermanLocale german;
};

TEST_F(GermanLocaleFileTools, SizesInResultsReadAsInC) {
  // Without the locale in force the checks below would pass and prove nothing.
  ASSERT_TRUE(german.active());
  EXPECT_EQ(local::human(1536), "1.5 KB");
  EXPECT_EQ(local::human(1048575), "1024.0 KB");
  // 3407872 bytes are exactly 3.25 MB; the tie goes to the even digit and gives 3.2.
  EXPECT_EQ(local::human(3407872), "3.2 MB");
  put("a/x.txt", std::string(1536, 'x'));
  EXPECT_EQ(call("list_files", json{{"path", "a"}}), ToolResult::ok("x.txt  (1.5 KB)"));
  EXPECT_EQ(call("write_file", json{{"path", "w.txt"}, {"content", std::string(2560, 'w')}}),
            ToolResult::ok("Created w.txt (2.5 KB)"));
  // 8000 / 1024 is 7.8125, shown as 7.8 KB.
  put("bin", std::string(8000, '\0'));
  EXPECT_EQ(call("read_file", json{{"path", "bin"}}),
            ToolResult::error("bin is a binary file (7.8 KB). Use run_command with a converter (e.g. pdftotext) to read it."));
}

TEST_F(FileTools, ListDepthIsHeldBetweenOneAndSix) {
  // Eight folders deep, so that the limit of 6 has something to leave out.
  put("1/2/3/4/5/6/7/8/f", "");
  auto at = [&](int depth) { return call("list_files", json{{"depth", depth}}).text; };
  EXPECT_EQ(at(0), at(1));
  EXPECT_EQ(at(1), "1/");
  EXPECT_EQ(at(10), at(6));
  EXPECT_EQ(at(6), "1/\n  2/\n    3/\n      4/\n        5/\n          6/");
}

TEST_F(FileTools, ListStopsAtFourHundredEntries) {
  for (int i = 0; i < 400; ++i) {
    char name[16];
    // Padded to three digits, so that order by bytes is also order by number.
    std::snprintf(name, sizeof name, "f%03d", i);
    put(name, "");
  }
  auto text = call("list_files", json::object()).text;
  // 400 entries have 399 line breaks between them, and the closing note adds one more.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 400);
  EXPECT_TRUE(text.starts_with("f000  (0 B)\nf001  (0 B)\n"));
  // Nothing was left out here, yet the note appears, because the walk stops when the count reaches
  // 400.
  EXPECT_TRUE(text.ends_with("f399  (0 B)\n" + ellipsis + " stopped at 400 entries; list a subfolder for more"));
}

TEST_F(FileTools, ReadNumbersLinesAndWindowsThem) {
  put("three.txt", "one\ntwo\nthree\n");
  put("crlf.txt", "a\r\nb\r\nlast");
  put("bad.txt", "x\xFFy\n");
  put("empty.txt", "");
  const std::string total = ellipsis + " 3 lines in total; read further with `offset`\n";
  // Offset 4 skips all three lines, which leaves nothing to show, and the largest offset must not
  // wrap round when the limit is added. -2 and 2.0 do not count as unsigned integers and fall back
  // to the defaults, so the third line shows in spite of the 2.0. Limit 0 leaves just the total.
  // Offset 3 gets no total, since its window reaches past the end.
  const std::pair<json, std::string> cases[] = {
      {json{{"path", "three.txt"}}, "    1  one\n    2  two\n    3  three\n"},
      {json{{"path", "three.txt"}, {"limit", 1}}, "    1  one\n" + total},
      {json{{"path", "three.txt"}, {"offset", 2}, {"limit", 1}}, "    2  two\n" + total},
      {json{{"path", "three.txt"}, {"offset", 0}, {"limit", 2}}, "    1  one\n    2  two\n" + total},
      {json{{"path", "three.txt"}, {"offset", 3}}, "    3  three\n"},
      {json{{"path", "three.txt"}, {"offset", 4}}, "(empty file)"},
      {json{{"path", "three.txt"}, {"offset", json::parse("18446744073709551615")}}, "(empty file)"},
      {json{{"path", "three.txt"}, {"offset", -2}, {"limit", 2.0}}, "    1  one\n    2  two\n    3  three\n"},
      {json{{"path", "three.txt"}, {"limit", 0}}, total},
      {json{{"path", "empty.txt"}}, "(empty file)"},
      {json{{"path", "crlf.txt"}}, "    1  a\n    2  b\n    3  last\n"},
      {json{{"path", "bad.txt"}}, "    1  x\xEF\xBF\xBDy\n"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(call("read_file", args), ToolResult::ok(expected)) << args;
}

TEST_F(FileTools, ReadRefusesBinaryFilesByTheirFirstBytes) {
  // Index 7999 is the last byte looked at, so a NUL there makes the file binary, while the one at
  // 8000 in the second file goes unseen.
  std::string at7999(8000, 'a');
  at7999[7999] = '\0';
  put("bin", at7999);
  std::string at8000(8001, 'a');
  at8000[8000] = '\0';
  put("text", at8000);
  EXPECT_EQ(call("read_file", json{{"path", "bin"}}),
            ToolResult::error("bin is a binary file (7.8 KB). Use run_command with a converter (e.g. pdftotext) to read it."));
  auto text = call("read_file", json{{"path", "text"}});
  EXPECT_FALSE(text.is_error);
  EXPECT_TRUE(text.text.starts_with("    1  aaaa"));
}

TEST_F(FileTools, ReadStopsPastItsBudgetAndWidensLongNumbers) {
  std::string lines;
  // A line comes out as a number 5 wide, 2 spaces, 1000 letters and a newline. 198 of them make
  // 199584 bytes, still under the budget, so one more is let in.
  for (int i = 0; i < 300; ++i) lines += std::string(1000, 'x') + "\n";
  put("wide.txt", lines);
  auto text = call("read_file", json{{"path", "wide.txt"}}).text;
  // 1008 bytes a line: the 199th line takes the output past 200000 bytes.
  EXPECT_EQ(text.size(), 199u * 1008 + std::string(ellipsis + " truncated; read further with `offset`\n").size());
  EXPECT_TRUE(text.ends_with("  199  " + std::string(1000, 'x') + "\n" + ellipsis + " truncated; read further with `offset`\n"));

  std::string many;
  for (int i = 0; i < 100001; ++i) many += "y\n";
  put("many.txt", many);
  EXPECT_EQ(call("read_file", json{{"path", "many.txt"}, {"offset", 100000}}).text, "100000  y\n100001  y\n");
  // One line is shown, but the file is still read to its end to give the total.
  EXPECT_EQ(call("read_file", json{{"path", "many.txt"}, {"offset", 5}, {"limit", 1}}).text,
            "    5  y\n" + ellipsis + " 100001 lines in total; read further with `offset`\n");

  // One giant line is not held whole.
  put("giant.txt", std::string(5000000, 'g'));
  auto giant = call("read_file", json{{"path", "giant.txt"}}).text;
  // 200001 letters are kept, and the number, the newline and the note add 50 bytes.
  EXPECT_LT(giant.size(), 200100u);
  EXPECT_TRUE(giant.ends_with("g\n" + ellipsis + " truncated; read further with `offset`\n"));
}

TEST_F(FileTools, ReadFailuresNameThePath) {
  EXPECT_EQ(call("read_file", json{{"path", "nope.txt"}}),
            ToolResult::error("reading nope.txt: No such file or directory (os error 2)"));
  fs::create_directories(ws / "folder");
  EXPECT_EQ(call("read_file", json{{"path", "folder"}}),
            ToolResult::error("reading folder: Is a directory (os error 21)"));
  // Resolving comes before the step that adds "reading", so this refusal stands without it.
  EXPECT_EQ(call("read_file", json{{"path", "../x"}}), ToolResult::error(confine::outside_message("../x", ws)));
}

// Picks files by their ending and reads from the descriptor it is given. The 300000 dots take the
// text over the 200000 bytes that read allows, so that the clipping can be seen.
class FakeOffice : public OfficeReader {
 public:
  bool is_office_file(const fs::path& path) const override { return path.extension() == ".docx"; }
  std::string extract_text(const fs::path& path, int fd) const override {
    if (path.filename() == "broken.docx") throw Error("not a zip archive");
    char buf[64];
    auto n = ::read(fd, buf, sizeof buf);
    return "text of " + std::string(buf, static_cast<std::size_t>(n)) + std::string(300000, '.');
  }
};

TEST_F(FileTools, OfficeFilesGoToTheExtractorWhenThereIsOne) {
  // The length is given because the bytes include NULs, which would end a plain C string. They
  // also make the file binary when there is no extractor.
  put("r.docx", std::string("PK\x03\x04\0\0", 6));
  put("broken.docx", "x");
  EXPECT_EQ(call("read_file", json{{"path", "r.docx"}}),
            ToolResult::error("r.docx is a binary file (6 B). Use run_command with a converter (e.g. pdftotext) to read it."));
  auto office = LocalTools::create(ws, true, false, {.office = std::make_shared<FakeOffice>()});
  // The limit of 1 does not cut extracted text; the clip does, and leaves its marker in it.
  auto text = call("read_file", json{{"path", "r.docx"}, {"limit", 1}}, office);
  EXPECT_FALSE(text.is_error);
  EXPECT_TRUE(text.text.starts_with("text of PK\x03\x04"));
  EXPECT_NE(text.text.find(" bytes omitted] "), std::string::npos);
  EXPECT_EQ(call("read_file", json{{"path", "broken.docx"}}, office),
            ToolResult::error("reading broken.docx: not a zip archive"));
}

TEST_F(FileTools, WriteCreatesFoldersAndReplacesFilesWhole) {
  EXPECT_EQ(call("write_file", json{{"path", "new/deeper/f.txt"}, {"content", "hello"}}),
            ToolResult::ok("Created new/deeper/f.txt (5 B)"));
  EXPECT_EQ(call("write_file", json{{"path", "new/deeper/f.txt"}, {"content", std::string(2048, 'z')}}),
            ToolResult::ok("Overwrote new/deeper/f.txt (2.0 KB)"));
  EXPECT_EQ(content("new/deeper/f.txt"), std::string(2048, 'z'));
  EXPECT_EQ(call("write_file", json{{"path", "e.txt"}, {"content", ""}}), ToolResult::ok("Created e.txt (0 B)"));

  put("run.sh", "#!/bin/sh\n");
  // A newly created file would not be executable by itself, so 0750 afterwards shows that the mode
  // outlives a rewrite.
  fs::permissions(ws / "run.sh", fs::perms(0750));
  call("write_file", json{{"path", "run.sh"}, {"content", "#!/bin/sh\necho\n"}});
  EXPECT_EQ(fs::status(ws / "run.sh").permissions(), fs::perms(0750));
  // Only the written files remain; no temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(ws / "new" / "deeper"), fs::directory_iterator()), 1);

  EXPECT_EQ(call("write_file", json{{"path", "f.txt"}}), ToolResult::error("missing string argument `content`"));
  // write puts no context around the replacement, so the system's message stands alone.
  EXPECT_EQ(call("write_file", json{{"path", "new"}, {"content", "x"}}),
            ToolResult::error("Is a directory (os error 21)"));
  // run.sh is a file, so it cannot serve as the parent folder of x.
  EXPECT_EQ(call("write_file", json{{"path", "run.sh/x"}, {"content", "x"}}),
            ToolResult::error("Not a directory (os error 20)"));

  // notes does not exist yet, so this link dangles until the write makes the folder. The result
  // names the target, not the link.
  link("to_notes", "notes");
  // The target does not exist, so a write that followed this link would create it outside.
  link("away", outside / "planted.desktop");
  EXPECT_EQ(call("write_file", json{{"path", "to_notes/n.txt"}, {"content", "n"}}),
            ToolResult::ok("Created notes/n.txt (1 B)"));
  EXPECT_EQ(call("write_file", json{{"path", "away"}, {"content", "x"}}),
            ToolResult::error(confine::outside_message("away", ws)));
  EXPECT_FALSE(fs::exists(outside / "planted.desktop"));
}

TEST_F(FileTools, EditReplacesExactTextOnceOrEverywhere) {
  put("f.txt", "a cat and a cat\n");
  EXPECT_EQ(call("edit_file", json{{"path", "f.txt"}, {"old_text", "cat"}, {"new_text", "dog"}}),
            ToolResult::error("old_text appears 2 times. Include more surrounding lines to make it unique, or set replace_all."));
  EXPECT_EQ(content("f.txt"), "a cat and a cat\n");
  // "yes" is not a boolean and counts as absent. Both calls are refused for the two matches, so
  // the file is still unchanged for the next step.
  EXPECT_EQ(call("edit_file", json{{"path", "f.txt"}, {"old_text", "cat"}, {"new_text", "dog"}, {"replace_all", "yes"}}),
            call("edit_file", json{{"path", "f.txt"}, {"old_text", "cat"}, {"new_text", "dog"}}));
  EXPECT_EQ(call("edit_file", json{{"path", "f.txt"}, {"old_text", "cat"}, {"new_text", "dog"}, {"replace_all", true}}),
            ToolResult::ok("Edited f.txt (2 replacements)"));
  EXPECT_EQ(content("f.txt"), "a dog and a dog\n");
  // An empty new_text deletes the match, and replace_all with a single match is no error.
  EXPECT_EQ(call("edit_file", json{{"path", "f.txt"}, {"old_text", "and a "}, {"new_text", ""}, {"replace_all", true}}),
            ToolResult::ok("Edited f.txt (1 replacement)"));
  EXPECT_EQ(content("f.txt"), "a dog dog\n");
  put("aaa.txt", "aaaa");
  EXPECT_EQ(call("edit_file", json{{"path", "aaa.txt"}, {"old_text", "aa"}, {"new_text", "b"}, {"replace_all", true}}),
            ToolResult::ok("Edited aaa.txt (2 replacements)"));  // occurrences do not overlap
  EXPECT_EQ(content("aaa.txt"), "bb");

  EXPECT_EQ(call("edit_file", json{{"path", "f.txt"}, {"old_text", "bird"}, {"new_text", "x"}}),
            ToolResult::error("old_text was not found. Read the file again and copy the text exactly."));
  EXPECT_EQ(call("edit_file", json{{"path", "f.txt"}, {"old_text", ""}, {"new_text", "x"}, {"replace_all", true}}),
            ToolResult::error("old_text is empty. Give the exact text to replace."));
  EXPECT_EQ(content("f.txt"), "a dog dog\n");
  // A missing new_text is refused and not taken as a deletion, unlike an empty one.
  EXPECT_EQ(call("edit_file", json{{"path", "f.txt"}, {"old_text", "dog"}}),
            ToolResult::error("missing string argument `new_text`"));
  // dog is there to be found, so the refusal comes from the invalid byte alone.
  put("bad.txt", "dog\xFF");
  EXPECT_EQ(call("edit_file", json{{"path", "bad.txt"}, {"old_text", "dog"}, {"new_text", "x"}}),
            ToolResult::error("reading bad.txt: the file is not valid UTF-8 text"));
  EXPECT_EQ(call("edit_file", json{{"path", "gone.txt"}, {"old_text", "dog"}, {"new_text", "x"}}),
            ToolResult::error("reading gone.txt: No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace halvane::tools
