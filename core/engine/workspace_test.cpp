/*
 * Checks ids, slugs, folder choice and attachment saving against literal expected values. The pure
 * functions are driven by tables of cases, while the others work on real folders inside a TempDir
 * and inspect the disk as well as the returned value. HOME is set through EnvVar, and one test
 * lowers the process's file size limit around a single save. The SaveAttachments fixture points at
 * an uploads folder two levels deep, which save has to create unless the test has already done so.
 */
#include "engine/workspace.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/engine/test_engine.hpp"
#include "testing/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace halvane::engine {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;
using testing::TempDir;

TEST(Slug, FoldsNamesIntoFolderSafeIds) {
  struct Case {
    std::string text, fallback, expected;
  };
  // Lowering applies to ASCII alone: "C" in "Café" becomes "c" while "Ü" keeps its case. In "  My
  // Agent_2!  " the space and the underscore each become a dash, and the "!" leaves none because
  // nothing follows it. The fallback is returned as given, even when empty.
  const Case cases[] = {
      {"  My Agent_2!  ", "x", "my-agent-2"},
      {"\xC3\x9Cn\xC3\xAF" "code Caf\xC3\xA9", "x", "\xC3\x9Cn\xC3\xAF" "code-caf\xC3\xA9"},  // Ünïcode Café
      {"--- ", "abc", "abc"},
      {"", "", ""},
      {"Research Bot", "a1", "research-bot"},
      {"x\xC2\xB2\xC2\xBDy", "", "x\xC2\xB2\xC2\xBDy"},                     // "²" and "½" are numeric
      {"\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E", "", "\xE6\x97\xA5\xE6\x9C\xAC-\xE8\xAA\x9E"},  // 日本 語
      {"Coder \xF0\x9F\x98\x80 Bot", "", "coder-bot"},                       // emoji are separators
      {"\xE3\x80\x80Tab\tName\xC2\xA0", "", "tab-name"},                    // Unicode white space is trimmed
      {"A--B__C..D", "", "a-b-c-d"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.text, c.fallback), c.expected) << c.text;
}

TEST(WorkspaceFolder, FollowsTheSettingOrTheNameUnderTheRoot) {
  const fs::path root = "/data/Agents";
  types::Agent agent;
  agent.id = "a17";
  agent.name = "Research Bot";
  EXPECT_EQ(workspace_folder(agent, root), root / "research-bot");
  // Three separators leave the slug empty, so the id takes its place.
  agent.name = "!!!";
  EXPECT_EQ(workspace_folder(agent, root), root / "a17");

  struct Case {
    std::optional<std::string> home;
    std::string setting, expected;
  };
  // Without HOME the "~/" stays in the path, though the surrounding blanks are still trimmed. A
  // relative setting is returned as it is, not joined to the root.
  const Case cases[] = {
      {"/home/u", "  ~/projects/x  ", "/home/u/projects/x"},
      {std::nullopt, "  ~/projects/x  ", "~/projects/x"},
      {"/home/u", "~", "~"},
      {"/home/u", "rel/dir", "rel/dir"},
      {"/home/u/", "~/a", "/home/u//a"},  // a plain concatenation
  };
  for (const auto& c : cases) {
    EnvVar home("HOME", c.home);
    agent.workspace = c.setting;
    // Strings are compared because path equality goes element by element and would not tell
    // "/home/u//a" from "/home/u/a".
    EXPECT_EQ(workspace_folder(agent, root).string(), c.expected) << c.setting;
  }
}

TEST(WorkspacesRoot, HomeThenProfileThenPasswordDatabase) {
  struct Case {
    std::optional<std::string> home, profile, passwd;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/u", "/profile", "/pw", "/home/u/Agents"},
      {std::nullopt, "/profile", "/pw", "/profile/Agents"},
      {"", "/profile", "/pw", "/profile/Agents"},  // an empty variable counts as unset
      {std::nullopt, std::nullopt, "/pw", "/pw/Agents"},
  };
  for (const auto& c : cases) {
    // Each case supplies some home, so the temporary folder is not touched.
    RootSources s{c.home, c.profile, c.passwd, "/unused", ::getuid()};
    EXPECT_EQ(workspaces_root_from(s).string(), c.expected);
  }
  // This call goes through the real environment, which ties root_sources_of_process to the choice
  // tested above.
  EnvVar home("HOME", "/home/someone");
  EXPECT_EQ(default_workspaces_root(), fs::path("/home/someone/Agents"));
}

TEST(WorkspacesRoot, TemporaryFallbackIsPrivateToTheUser) {
  TempDir temp;
  const uid_t uid = ::getuid();
  // With all three homes absent, the temporary branch is the one left.
  RootSources s{std::nullopt, std::nullopt, std::nullopt, temp.path(), uid};
  const fs::path usual = temp / ("agents-" + std::to_string(uid));

  EXPECT_EQ(workspaces_root_from(s), usual);
  struct stat st {};
  ASSERT_EQ(::lstat(usual.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Here mkdir fails with EEXIST, and the folder is accepted because it passes the ownership and
  // mode check.
  EXPECT_EQ(workspaces_root_from(s), usual);  // the same folder on the next start

  // A failed ASSERT returns from the lambda alone, so the rest of the test still runs.
  auto expect_fresh_private = [&] {
    const fs::path got = workspaces_root_from(s);
    EXPECT_NE(got, usual);
    // The dash after the uid tells the mkdtemp name from the usual one, which ends at the uid.
    EXPECT_TRUE(got.filename().string().starts_with("agents-" + std::to_string(uid) + "-"));
    struct stat g {};
    ASSERT_EQ(::lstat(got.c_str(), &g), 0);
    EXPECT_TRUE(S_ISDIR(g.st_mode));
    EXPECT_EQ(g.st_mode & 0777, 0700u);
  };
  // Someone else's folder (here: one others may enter) is not used.
  fs::permissions(usual, fs::perms::all);
  expect_fresh_private();
  // Nor is a link planted under the usual name.
  fs::remove(usual);
  fs::create_directory(temp / "elsewhere");
  // The link makes mkdir report EEXIST, and lstat then sees a link, whatever the target is.
  fs::create_directory_symlink(temp / "elsewhere", usual);
  expect_fresh_private();
}

TEST(Ids, NanosecondsInLowerCaseHex) {
  EXPECT_EQ(hex(0), "0");
  EXPECT_EQ(hex(255), "ff");
  // One bit above the 64-bit range: a "1" and sixteen zeros show that the upper half is not cut
  // off.
  EXPECT_EQ(hex(static_cast<u128>(1) << 64), "10000000000000000");
  TestClock clock(0x17f3a9b2c4d5e6ffLL);
  EXPECT_EQ(new_id('c', clock), "c17f3a9b2c4d5e6ff");
  clock.set_ns(-5);
  EXPECT_EQ(now_nanos(clock), 0u);
  EXPECT_EQ(new_id('r', clock), "r0");
}

TEST(AttachmentNames, LastComponentAndNumberedCandidates) {
  // Trailing slashes and a trailing "." are skipped, so "a/." gives "a", but a final ".." gives
  // "file". A backslash is an ordinary character here.
  const std::pair<std::string, std::string> names[] = {
      {"notes/a.txt", "a.txt"}, {"", "file"},      {"/", "file"},           {"a/..", "file"},
      {"..", "file"},           {".", "file"},     {"a/.", "a"},            {"../../etc/passwd", "passwd"},
      {"dir/", "dir"},          {"C:\\x.txt", "C:\\x.txt"},
  };
  for (const auto& [name, expected] : names) EXPECT_EQ(attachment_file_name(name), expected) << name;

  // The number goes before the last dot. The leading dot of ".env" does not start an extension,
  // while the final dot of "a." does, with nothing after it.
  const std::tuple<std::string, int, std::string> numbered[] = {
      {"report.pdf", 1, "report (1).pdf"}, {"report.pdf", 2, "report (2).pdf"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"}, {".env", 1, ".env (1)"},
      {"Makefile", 1, "Makefile (1)"}, {"a.", 3, "a (3)."},
  };
  for (const auto& [name, i, expected] : numbered) EXPECT_EQ(numbered_name(name, i), expected);
}

TEST(AttachmentRecord, ReadsNameAndData) {
  EXPECT_EQ(Attachment::from_json({{"name", "a.txt"}, {"data", "aGk="}}), (Attachment{"a.txt", "aGk="}));
  try {
    Attachment::from_json({{"data", "aGk="}});
    // Reached when nothing was thrown; without it a missing error would pass unnoticed.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(error_text(e), "missing field `name`");
  }
  try {
    Attachment::from_json("a.txt");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(error_text(e).find("struct Attachment"), std::string::npos) << error_text(e);
  }
}

class SaveAttachments : public ::testing::Test {
 protected:
  std::string save(const std::vector<Attachment>& list) { return save_attachments(uploads(), list); }
  static Attachment file(std::string name, const std::string& bytes) { return {std::move(name), base64::encode(bytes)}; }
  fs::path uploads() const { return dir / "ws" / "uploads"; }
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(uploads())) out.push_back(e.path().filename().string());
    // Directory iteration has no specified order, so the names are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir;
};

TEST_F(SaveAttachments, TextIsInlinedAndOtherFilesMentioned) {
  std::string png(2048, '\0');
  // The pattern starts with a NUL byte, which is enough to keep the file from being inlined, and
  // it runs through all 256 byte values.
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>(i * 7);
  EXPECT_EQ(save({file("notes.txt", "hello"), file("photo.png", png)}),
            "\n\n<file path=\"uploads/notes.txt\">\nhello\n</file>"
            "\n\n[file: uploads/photo.png \xC2\xB7 2048 bytes]");
  EXPECT_EQ(dir.read("ws/uploads/notes.txt"), "hello");
  EXPECT_EQ(dir.read("ws/uploads/photo.png"), png);
}

TEST_F(SaveAttachments, InlineBoundsAndEmptyFiles) {
  // The limit is inclusive: 100000 bytes are still inlined, one more is not.
  const std::string exact(100000, 'a');
  const std::string over(100001, 'a');
  EXPECT_EQ(save({file("exact.txt", exact)}), "\n\n<file path=\"uploads/exact.txt\">\n" + exact + "\n</file>");
  EXPECT_EQ(save({file("over.txt", over)}), "\n\n[file: uploads/over.txt \xC2\xB7 100001 bytes]");
  // The explicit length is needed, since a string built from the bare literal would stop at the
  // NUL.
  EXPECT_EQ(save({file("nul.txt", std::string("a\0b", 3))}), "\n\n[file: uploads/nul.txt \xC2\xB7 3 bytes]");
  // 0xC3 opens a two-byte sequence that 0x28 cannot continue, so this is not UTF-8.
  EXPECT_EQ(save({file("bad.txt", "\xC3\x28")}), "\n\n[file: uploads/bad.txt \xC2\xB7 2 bytes]");
  EXPECT_EQ(save({file("empty.txt", "")}), "\n\n<file path=\"uploads/empty.txt\">\n\n</file>");
  // The file's own newline is kept and the closing tag's newline is added after it, hence the
  // blank line.
  EXPECT_EQ(save({file("nl.txt", "x\n")}), "\n\n<file path=\"uploads/nl.txt\">\nx\n\n</file>");
}

TEST_F(SaveAttachments, TakenNamesGetTheNextNumberAndNothingLeavesTheFolder) {
  // An empty list announces nothing but still creates the folder.
  EXPECT_EQ(save({}), "");
  EXPECT_TRUE(fs::is_directory(uploads()));
  save({file("a.txt", "1")});
  // "a.txt" exists already, so "2" goes to "a (1).txt" and "3", within the same call, to "a
  // (2).txt".
  save({file("a.txt", "2"), file("a.txt", "3")});
  EXPECT_EQ(dir.read("ws/uploads/a (2).txt"), "3");
  EXPECT_EQ(save({file("../../etc/passwd", "x")}), "\n\n<file path=\"uploads/passwd\">\nx\n</file>");
  EXPECT_EQ(save({file("", "y")}), "\n\n<file path=\"uploads/file\">\ny\n</file>");
  EXPECT_EQ(listing(), (std::vector<std::string>{"a (1).txt", "a (2).txt", "a.txt", "file", "passwd"}));
  // Followed literally from ws/uploads, "../../etc/passwd" would have landed in this folder.
  EXPECT_FALSE(fs::exists(dir / "etc"));
}

TEST_F(SaveAttachments, LinksAreNeverWrittenThrough) {
  fs::create_directories(uploads());
  // A dangling link takes its name like any other entry.
  fs::create_symlink(dir / "outside.txt", uploads() / "x.txt");
  EXPECT_EQ(save({file("x.txt", "data")}), "\n\n<file path=\"uploads/x (1).txt\">\ndata\n</file>");
  // Opening the link for writing in the ordinary way would have created its target.
  EXPECT_FALSE(fs::exists(dir / "outside.txt"));

  // An uploads folder that is itself a link is refused.
  fs::remove_all(uploads());
  fs::create_directory(dir / "target");
  fs::create_directory_symlink(dir / "target", uploads());
  EXPECT_THROW(save({file("y.txt", "data")}), Error);
  EXPECT_TRUE(fs::is_empty(dir / "target"));
}

TEST_F(SaveAttachments, InvalidBase64FailsAfterEarlierFilesAreWritten) {
  // In turn: a line break inside the data, missing padding, leftover bits that are not zero, and a
  // space. "aGl=" differs from the valid "aGk=" in that "l" is 37, binary 100101, whose last two
  // bits belong to no byte.
  for (const char* data : {"aGVs\nbG8=", "aGk", "aGl=", "a b="}) {
    try {
      // The valid file comes first, so that the failure happens after something has been written.
      save_attachments(uploads(), {file("first.txt", "ok"), {"second.txt", data}});
      ADD_FAILURE() << data;
    } catch (const Error& e) {
      EXPECT_TRUE(error_text(e).starts_with("attachment isn't valid base64: ")) << error_text(e);
    }
  }
  EXPECT_TRUE(fs::exists(uploads() / "first.txt"));
  EXPECT_FALSE(fs::exists(uploads() / "second.txt"));
}

TEST_F(SaveAttachments, AFileThatCannotBeWrittenWholeIsRemoved) {
  // A file size limit makes the write fail part-way (EFBIG instead of the
  // signal, which is ignored here).
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit low = old;
  // Lowering the soft limit alone leaves the hard one in place, so the old value can be restored.
  // Of the 5000 bytes, at most 1000 fit.
  low.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  // The message is kept and checked after the limit is restored, so that test output written to a
  // file does not fall under it. It stays empty, and the check fails, if nothing is thrown.
  std::string message;
  try {
    save({file("big.bin", std::string(5000, 'z'))});
  } catch (const Error& e) {
    message = error_text(e);
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(message, "File too large (os error 27)");
  EXPECT_TRUE(listing().empty());
}

}  // namespace
}  // namespace halvane::engine
