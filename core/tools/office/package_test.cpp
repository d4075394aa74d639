#include "tools/office/package.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testing/temp_dir.hpp"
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
  fs::path target = dir / "a/b/c/report.docx";
  make_parent_folders(target);
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  make_parent_folders(target);  // existing folders are fine

  dir.write("file", "x");
  try {
    make_parent_folders(dir / "file/sub/report.docx");
    FAIL() << "a file in the way was accepted";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), ::testing::MatchesRegex(".*\\(os error [0-9]+\\)"));
  }
}

// Stands in for the workspace confinement: paths are joined to the root,
// and anything reached through a link that leads outside is refused.
Resolve confined_to(const fs::path& root) {
  return [root](std::string_view text) {
    fs::path p = fs::path(text).is_absolute() ? fs::path(text) : root / text;
    fs::path real = fs::weakly_canonical(p);
    if (real.string().rfind(root.string() + "/", 0) != 0) throw Error(std::string(text) + " is outside");
    return p;
  };
}

TEST(Target, ReadsConfinesAndPreparesThePath) {
  TempDir dir;
  fs::path ws = dir / "ws";
  fs::create_directory(ws);
  Resolve resolve = confined_to(ws);
  EXPECT_EQ(target({{"path", "reports/q3.txt"}}, "docx", resolve), ws / "reports/q3.docx");
  EXPECT_TRUE(fs::is_directory(ws / "reports"));
  EXPECT_EQ(target({{"path", "Report.DOCX"}}, "docx", resolve), ws / "Report.DOCX");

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
  fs::create_symlink(dir / "elsewhere.docx", ws / "r.docx");
  dir.write("elsewhere.docx", "keep");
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
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(ReplaceFile, NeverWritesThroughPlantedLinks) {
  TempDir dir;
  fs::path outside = dir.write("outside/secret.txt", "keep me");
  fs::create_directory(dir / "ws");
  fs::create_symlink(outside, dir / "ws/r.docx");
  // A link at the old fixed temporary name is ignored too.
  fs::create_symlink(outside, dir / "ws/r.tmp-office");

  replace_file(dir / "ws/r.docx", "package");
  EXPECT_EQ(dir.read("outside/secret.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir / "ws/r.docx"));
  EXPECT_EQ(dir.read("ws/r.docx"), "package");
  EXPECT_TRUE(fs::is_symlink(dir / "ws/r.tmp-office"));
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
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"busy.docx"});
}

TEST(ReplaceFile, ConcurrentWritersNeverMixTheirBytes) {
  TempDir dir;
  fs::path target = dir / "q3.docx";
  std::vector<std::string> contents;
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
  EXPECT_NE(std::find(contents.begin(), contents.end(), final), contents.end());
  EXPECT_EQ(dir.read("q3.pptx"), "other");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"q3.docx", "q3.pptx"}));
}

TEST(ReplaceFile, LongNamesStillGetATemporaryName) {
  TempDir dir;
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
  EXPECT_EQ(dir.read("p.docx").substr(30, 5), "b.xml");  // first entry first
}

TEST(PackageBytes, RepeatedLargePartsGiveTheSameBytesAsSeparateOnes) {
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  std::string other = big;
  other.back() = ';';
  PartList parts{{"a.png", big}, {"x.xml", "<x/>"}, {"b.png", other}, {"c.png", big}};
  ZipWriter zip;
  for (const Part& p : parts) zip.add(p.name, p.content);
  EXPECT_EQ(package_bytes(parts), zip.finish());
}

}  // namespace
}  // namespace halvane::office
