/*
 * Pins down how an output file is named, confined and put in place: the path rules first, then the
 * replacement of a target through a temporary file, then the archive bytes. Tests that touch the
 * disk do so in a temporary folder of their own. A plain path converts to a Destination without a
 * root, so its folder is opened by name; the link rules beneath a workspace need a Root passed
 * along with the path.
 */
#include "tools/office/package.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testing/temp_dir.hpp"
#include "tools/confine.hpp"
#include "tools/local_tools.hpp"
#include "tools/office/zip.hpp"
#include "util/error.hpp"

namespace halvane::office {
namespace {

namespace fs = std::filesystem;
using halvane::testing::TempDir;

TEST(OutputPath, KeepsOrReplacesTheExtension) {
  struct Case {
    const char* path;
    const char* want;
  };
  // Only the last dot of the final name counts, and not when it leads: `.docx` therefore gains an
  // extension, `a.b.` has an empty one to fill, and the dot in dir.v2 is ignored. The invalid byte
  // in the last case goes with its extension.
  const Case cases[] = {
      {"/w/Report.DOCX", "/w/Report.DOCX"},
      {"/w/Report.Docx", "/w/Report.Docx"},
      {"/w/Report.doc", "/w/Report.docx"},
      {"/w/notes.txt", "/w/notes.docx"},
      {"/w/plan", "/w/plan.docx"},
      {"/w/q3.final", "/w/q3.docx"},
      {"/w/summary.tar.gz", "/w/summary.tar.docx"},
      {"/w/.docx", "/w/.docx.docx"},
      {"/w/a.b.", "/w/a.b.docx"},
      {"/w/dir.v2/plan", "/w/dir.v2/plan.docx"},
      {"/w/caf\xc3\xa9.DOCX", "/w/caf\xc3\xa9.DOCX"},
      {"/w/x.\xff", "/w/x.docx"},
  };
  for (const Case& c : cases) EXPECT_EQ(output_path(c.path, "docx"), fs::path(c.want)) << c.path;
}

TEST(MakeParentFolders, CreatesTheChainOrSaysWhyNot) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  tools::confine::Root root(base);
  fs::path target = base / "a/b/c/report.docx";
  make_parent_folders(root, target);
  EXPECT_TRUE(fs::is_directory(base / "a/b/c"));
  make_parent_folders(root, target);  // existing folders are fine

  dir.write("file", "x");
  dir.write("outside/keep", "x");
  fs::create_directory_symlink(base / "outside", base / "link");
  for (const char* in_the_way : {"file/sub/report.docx", "link/sub/report.docx"}) {
    try {
      make_parent_folders(root, base / in_the_way);
      FAIL() << in_the_way << " was accepted";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::MatchesRegex(".*\\(os error [0-9]+\\)"));
    }
  }
  EXPECT_FALSE(fs::exists(base / "outside/sub"));
}

TEST(Target, ReadsConfinesAndPreparesThePath) {
  TempDir dir;
  fs::path ws = fs::canonical(dir.path()) / "ws";
  auto local = tools::LocalTools::create(ws, true, false);
  const tools::LocalTools& resolve = *local;
  EXPECT_EQ(target({{"path", "reports/q3.txt"}}, "docx", resolve), ws / "reports/q3.docx");
  EXPECT_TRUE(fs::is_directory(ws / "reports"));
  EXPECT_EQ(target({{"path", "Report.DOCX"}}, "docx", resolve), ws / "Report.DOCX");

  // Four shapes give one message: no key, a number, null, and arguments that are not an object, on
  // which the key is never looked up.
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"path", 3}},
                                     nlohmann::json{{"path", nullptr}}, nlohmann::json::array()}) {
    try {
      target(args, "docx", resolve);
      FAIL() << args.dump();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "missing string argument `path`");
    }
  }
  EXPECT_THROW(target({{"path", "../x.docx"}}, "docx", resolve), Error);
  // "r.txt" is inside, but "r.docx" is a link that leads out.
  fs::create_symlink(fs::canonical(dir.path()) / "elsewhere.docx", ws / "r.docx");
  dir.write("elsewhere.docx", "keep");
  // The first resolve accepts r.txt; the changed extension makes the path differ, so target
  // resolves r.docx as well and meets the link. Without that second pass r.docx would be returned
  // unchecked.
  EXPECT_THROW(target({{"path", "r.txt"}}, "docx", resolve), Error);
}

TEST(DoneText, SaysCreatedOrOverwrote) {
  EXPECT_EQ(done_text("reports/q3.docx", false, "about 120 words, 2 headings"),
            "Created reports/q3.docx: about 120 words, 2 headings");
  EXPECT_EQ(done_text("q3.docx", true, "about 1 words"), "Overwrote q3.docx: about 1 words");
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFile, ReplacesInOneStepAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir / "q3.docx";
  replace_file(target, "first");
  EXPECT_EQ(dir.read("q3.docx"), "first");
  replace_file(target, "second, longer");
  EXPECT_EQ(dir.read("q3.docx"), "second, longer");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"q3.docx"});

  // The file gets the usual permissions of a new file, not a temporary's 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The file is created with mode 0666, which the umask reduces, and the rename keeps the result:
  // a mask of 022 gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(ReplaceFile, NeverWritesThroughPlantedLinks) {
  TempDir dir;
  fs::path outside = dir.write("outside/secret.txt", "keep me");
  fs::create_directory(dir / "ws");
  fs::create_symlink(outside, dir / "ws/r.docx");
  // A link at the old fixed temporary name is ignored too.
  fs::create_symlink(outside, dir / "ws/r.tmp-office");

  // The rename replaces the directory entry r.docx itself, so the link goes and the file it names
  // is never opened. Temporary names carry a random tag, which is why r.tmp-office stays
  // untouched.
  replace_file(dir / "ws/r.docx", "package");
  EXPECT_EQ(dir.read("outside/secret.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir / "ws/r.docx"));
  EXPECT_EQ(dir.read("ws/r.docx"), "package");
  EXPECT_TRUE(fs::is_symlink(dir / "ws/r.tmp-office"));
}

// Written into a workspace, the folder is reached from the root's descriptor:
// a link anywhere on the way fails the write instead of leading outside.
TEST(ReplaceFile, BeneathAWorkspaceRootNoLinkOnTheWayIsFollowed) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  dir.write("ws/in/keep", "x");
  dir.write("outside/keep", "x");
  fs::create_directory_symlink(base / "outside", base / "ws/link");
  tools::confine::Root root(base / "ws");
  replace_file(Destination(root, base / "ws/in/q3.docx"), "inside");
  EXPECT_EQ(dir.read("ws/in/q3.docx"), "inside");
  EXPECT_TRUE(exists(Destination(root, base / "ws/in/q3.docx")));
  EXPECT_FALSE(exists(Destination(root, base / "ws/in/none.docx")));
  // outside/keep exists, but its folder is reached through a link, so opening fails and the answer
  // is false. In the next check the link is the final name and is examined without being followed.
  EXPECT_FALSE(exists(Destination(root, base / "ws/link/keep")));
  EXPECT_TRUE(exists(Destination(root, base / "ws/link")));  // the link itself is there
  try {
    replace_file(Destination(root, base / "ws/link/q3.docx"), "x");
    FAIL() << "written through a link";
  } catch (const Error& e) {
    // The link ends the path: refused as a link, or as no folder.
    EXPECT_THAT(error_text(e), ::testing::MatchesRegex("creating .*/ws/link/q3\\.[0-9a-f]{16}\\.tmp-office: (Too many "
                                                       "levels of symbolic links \\(os error 40\\)|Not a directory "
                                                       "\\(os error 20\\))"));
  }
  // The folder fails to open before a temporary file is made, so not even a short-lived one
  // appears outside.
  EXPECT_EQ(names_in(base / "outside"), std::vector<std::string>{"keep"});
  EXPECT_EQ(names_in(base / "ws/in"), (std::vector<std::string>{"keep", "q3.docx"}));
}

TEST(ReplaceFile, FailuresLeaveTheTargetAsItWas) {
  TempDir dir;
  // A missing folder: the temporary file cannot be made.
  try {
    replace_file(dir / "missing/q3.docx", "x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(error_text(e), ::testing::MatchesRegex(
                                   "creating .*/missing/q3\\.[0-9a-f]{16}\\.tmp-office: No such file or "
                                   "directory \\(os error 2\\)"));
  }
  // The rename fails over a folder that is not empty; nothing is left behind.
  dir.write("busy.docx/keep.txt", "old");
  EXPECT_THROW(replace_file(dir / "busy.docx", "x"), Error);
  EXPECT_EQ(dir.read("busy.docx/keep.txt"), "old");
  // By the time the rename fails the temporary file is complete; it is gone because replace_file
  // unlinks it before passing the error on.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"busy.docx"});
}

TEST(ReplaceFile, ConcurrentWritersNeverMixTheirBytes) {
  TempDir dir;
  fs::path target = dir / "q3.docx";
  std::vector<std::string> contents;
  // Each content has its own letter and length, 200000 to 200005 bytes, so a mixed or cut file
  // matches none of the six.
  for (int i = 0; i < 6; ++i) contents.push_back(std::string(200000 + i, static_cast<char>('a' + i)));
  std::vector<std::thread> writers;
  for (const std::string& content : contents)
    writers.emplace_back([&target, &content] {
      for (int k = 0; k < 10; ++k) replace_file(target, content);
    });
  // The pptx writer's temporary file for q3.pptx lives beside it too.
  writers.emplace_back([&dir] {
    for (int k = 0; k < 10; ++k) replace_file(dir / "q3.pptx", "other");
  });
  for (auto& t : writers) t.join();
  std::string final = dir.read("q3.docx");
  // The last rename wins, and which that is stays open, so any one complete content is accepted.
  EXPECT_NE(std::find(contents.begin(), contents.end(), final), contents.end());
  EXPECT_EQ(dir.read("q3.pptx"), "other");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"q3.docx", "q3.pptx"}));
}

TEST(ReplaceFile, LongNamesStillGetATemporaryName) {
  TempDir dir;
  // 250 bytes plus `.docx` is 255. The temporary suffix takes 28 (a dot, 16 hex digits,
  // `.tmp-office`), so the stem is cut to 227; uncut, the name would reach 278.
  std::string name(250, 'n');
  name += ".docx";
  replace_file(dir / name, "x");
  EXPECT_EQ(dir.read(name), "x");
}

TEST(WritePackage, WritesTheArchive) {
  TempDir dir;
  PartList parts{{"b.xml", "<b/>"}, {"a.xml", "<a/>"}};
  write_package(dir / "p.docx", parts);
  EXPECT_EQ(dir.read("p.docx"), package_bytes(parts));
  // A ZIP local header has 30 fixed bytes before the entry name. b.xml standing there shows that
  // the list is not sorted.
  EXPECT_EQ(dir.read("p.docx").substr(30, 5), "b.xml");  // first entry first
}

TEST(PackageBytes, RepeatedLargePartsGiveTheSameBytesAsSeparateOnes) {
  std::string big;
  // Passes the 64 KiB from which package_bytes shares compressed data, so the repeated part takes
  // that path; x.xml stays below it.
  for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  std::string other = big;
  // Same length, different last byte: only a comparison of whole contents keeps it from being
  // taken for `big`.
  other.back() = ';';
  PartList parts{{"a.png", big}, {"x.xml", "<x/>"}, {"b.png", other}, {"c.png", big}};
  ZipWriter zip;
  for (const Part& p : parts) zip.add(p.name, p.content);
  EXPECT_EQ(package_bytes(parts), zip.finish());
}

}  // namespace
}  // namespace halvane::office
