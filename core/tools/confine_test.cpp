/*
 * Checks that a path from a tool call either resolves to a place below the workspace root or is
 * refused with a message that repeats the input. The fixture lays out links that stay inside,
 * leave, dangle and loop, and the first tests feed their names to resolve. Later tests change the
 * folders after resolving, or while the tools run, because opening and writing have to hold the
 * boundary by themselves. Those tests switch confine::force_walk_fallback, which is not tied to
 * one tools object, so they set it back to false at the end.
 */
#include "tools/confine.hpp"

#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/link_swapper.hpp"
#include "testing/tools/test_workspace.hpp"
#include "util/error.hpp"

namespace halvane::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Confinement : public WorkspaceTest {
 protected:
  Confinement() {
    put("notes/a.txt", "a");
    dir_write_outside("secret.txt", "SECRET");
    // A sibling whose name starts like the workspace's shows that whole path components are
    // compared: as plain text, ws2 begins with ws.
    fs::create_directories(ws.parent_path() / "ws2");
    link("in_link", "notes");
    link("abs_link", ws / "notes");
    link("out_link", outside);
    link("out_file_link", outside / "secret.txt");
    link("dangling_out", outside / "new.txt");
    link("dangling_in", "notes/new.txt");
    link("loop1", "loop2");
    link("loop2", "loop1");
    link("up", "..");
    // From the workspace, notes/.. is the root again and the next .. steps above it, so the way
    // out shows only when the target is followed part by part.
    link("deep_up", "notes/../../outside");
  }

  void dir_write_outside(const std::string& name, std::string_view text) {
    std::ofstream(outside / name) << text;
  }

  // The path below the root, or the refusal's text.
  std::string resolved(std::string_view input) {
    try {
      // The "= " mark keeps a success apart from a refusal, and lets the root itself, whose path
      // below the root is empty, show up as "= ".
      return "= " + confine::below(tools->root_handle(), tools->resolve(input)).string();
    } catch (const Error& e) {
      return e.what();
    }
  }
  std::string refusal(std::string_view input) { return confine::outside_message(input, ws); }
};

// Resolving does not ask that a path exist: a/b/c.txt and even notes/a.txt/more pass here. Blank
// input means the root. A refusal repeats the input untrimmed, so "  ../x " is expected with its
// spaces.
TEST_F(Confinement, PathsResolveInsideOrAreRefusedWithTheInputRepeated) {
  const std::string root = ws.string();
  const std::pair<std::string, std::string> cases[] = {
      {"", "= "},
      {" \t\n", "= "},
      {"notes/../notes/a.txt", "= notes/a.txt"},
      {"./notes/a.txt", "= notes/a.txt"},
      {"notes/../notes/b.txt", "= notes/b.txt"},
      {"a/b/c.txt", "= a/b/c.txt"},
      {"notes/a.txt/more", "= notes/a.txt/more"},
      {root + "/notes/a.txt", "= notes/a.txt"},
      {root, "= "},
      {"\xE2\x80\x83notes/a.txt\xE3\x80\x80", "= notes/a.txt"},  // Unicode spaces trimmed
      {"in_link/a.txt", "= notes/a.txt"},  // a link inside names its target
      {"abs_link/a.txt", "= notes/a.txt"},
      {"in_link/../notes/a.txt", "= notes/a.txt"},  // ".." undoes the link's name
      {"dangling_in", "= notes/new.txt"},
      {"../x", refusal("../x")},
      {"  ../x ", refusal("  ../x ")},
      {"/etc/passwd", refusal("/etc/passwd")},
      {ws.parent_path().string() + "/ws2/f", refusal(ws.parent_path().string() + "/ws2/f")},
      {"out_link", refusal("out_link")},
      {"out_link/x", refusal("out_link/x")},
      {"out_file_link", refusal("out_file_link")},
      {"dangling_out", refusal("dangling_out")},
      {"loop1", refusal("loop1")},
      {"loop1/x", refusal("loop1/x")},
      {"up/ws/notes", refusal("up/ws/notes")},
      {"deep_up/secret.txt", refusal("deep_up/secret.txt")},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(resolved(input), expected) << input;
  // A NUL would cut the name short when it reaches the kernel.
  EXPECT_THROW(tools->resolve(std::string("notes\0/../..", 12)), Error);
  // Spelled out once, since the cases above take their expected text from outside_message itself.
  EXPECT_EQ(refusal("../x"), "../x is outside this agent's workspace (" + root +
                                 "). Ask the user to change the agent's workspace folder if you need it.");
}

// The workspace setting names the folder through a link (as /home does on
// systems that link it to /var/home): absolute paths in that spelling and in
// the canonical one both resolve inside, anything else stays outside.
TEST_F(Confinement, AWorkspaceReachedThroughALinkTakesAbsolutePathsInEitherSpelling) {
  // base/link points to base/real, so base/link/lws and base/real/lws are one folder under two
  // names.
  const fs::path base = ws.parent_path();
  const fs::path real = base / "real" / "lws";
  fs::create_directories(real / "notes");
  std::ofstream(real / "notes" / "a.txt") << "a";
  fs::create_directories(base / "real" / "lws2");
  fs::create_directory_symlink(base / "real", base / "link");
  const fs::path configured = base / "link" / "lws";
  // The root is kept in canonical form, with the spelling given here beside it as configured().
  auto linked = LocalTools::create(configured, true, false);
  EXPECT_EQ(linked->root(), real);
  EXPECT_EQ(linked->root_handle().configured(), configured);
  // A link inside whose target is written in the configured spelling.
  fs::create_directory_symlink(configured / "notes", real / "via_configured");
  fs::create_directory_symlink(base / "link" / "lws2", real / "to_sibling");

  auto resolved = [&](const std::string& input) -> std::string {
    try {
      return "= " + confine::below(linked->root_handle(), linked->resolve(input)).string();
    } catch (const Error& e) {
      return e.what();
    }
  };
  auto refused = [&](const std::string& input) { return confine::outside_message(input, real); };
  const std::string c = configured.string();
  const std::string b = base.string();
  // As text, lws2 and lwsx begin with lws, but they are other folders. A path may leave lws and
  // come back, as c + "/../lws/notes/a.txt" does, because the folded path is what counts.
  const std::pair<std::string, std::string> cases[] = {
      {c + "/notes/a.txt", "= notes/a.txt"},
      {real.string() + "/notes/a.txt", "= notes/a.txt"},
      {c, "= "},
      {c + "/", "= "},
      {" " + c + "/new/b.txt ", "= new/b.txt"},
      {c + "/../lws/notes/a.txt", "= notes/a.txt"},
      {b + "/link/../real/lws/notes/a.txt", "= notes/a.txt"},
      {"via_configured/a.txt", "= notes/a.txt"},
      {c + "/via_configured/a.txt", "= notes/a.txt"},
      {c + "/../lws2/f", refused(c + "/../lws2/f")},
      {b + "/link/lws2/f", refused(b + "/link/lws2/f")},
      {b + "/link/lwsx", refused(b + "/link/lwsx")},
      {b + "/link", refused(b + "/link")},
      {c + "/../../outside/secret.txt", refused(c + "/../../outside/secret.txt")},
      {"to_sibling/f", refused("to_sibling/f")},
      {"../lws2", refused("../lws2")},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(resolved(input), expected) << input;

  // The tools take the configured spelling, and so do the uses of a path.
  ToolResult read = call("read_file", json{{"path", c + "/notes/a.txt"}}, linked);
  EXPECT_FALSE(read.is_error) << read.text;
  EXPECT_NE(read.text.find("a"), std::string::npos);
  EXPECT_FALSE(call("write_file", json{{"path", c + "/made/w.txt"}, {"content", "w"}}, linked).is_error);
  EXPECT_TRUE(fs::is_regular_file(real / "made" / "w.txt"));
  // open, make_dirs and below get the configured spelling without a resolve before them, so they
  // have to map it to the root themselves.
  EXPECT_TRUE(confine::open(linked->root_handle(), configured / "notes" / "a.txt", O_RDONLY));
  EXPECT_TRUE(confine::make_dirs(linked->root_handle(), configured / "made" / "deeper"));
  EXPECT_TRUE(fs::is_directory(real / "made" / "deeper"));
  EXPECT_EQ(confine::below(linked->root_handle(), configured / "notes"), "notes");

  // A spelling that the text folds elsewhere than the system goes is no
  // alias: "hop/.." leaves the link's target, not the folder the text names.
  fs::create_directories(base / "lws");
  fs::create_directory_symlink(base / "real" / "lws" / "notes", base / "hop");
  // As text, base/hop/../.. is the parent of base. The system follows hop to base/real/lws/notes
  // and goes up twice, to base/real. With the text taken as a second name for the root, base/lws/x
  // would count as inside, so configured() has to stay empty.
  auto hopped = LocalTools::create(base / "hop" / ".." / "..", true, false);
  EXPECT_EQ(hopped->root(), base / "real");
  EXPECT_TRUE(hopped->root_handle().configured().empty());
  EXPECT_THROW(hopped->resolve(b + "/lws/x"), Error);
}

// chain40 needs 5 links to reach chain45 and resolves. chain0 needs 45, more than the 40 that
// Linux follows in one lookup, and gets the same kind of refusal as loop1.
TEST_F(Confinement, ALongChainOfLinksIsRefusedLikeACycle) {
  for (int i = 0; i < 45; ++i) link("chain" + std::to_string(i), "chain" + std::to_string(i + 1));
  put("chain45", "end");
  EXPECT_EQ(resolved("chain40"), "= chain45");
  EXPECT_EQ(resolved("chain0"), refusal("chain0"));
}

// A path outside comes back whole, and a byte that is not UTF-8 becomes U+FFFD. The root gives an
// empty string, which if_empty can replace with a readable name.
TEST_F(Confinement, RelNamesPathsBelowTheRoot) {
  EXPECT_EQ(tools->rel(ws / "a" / "b"), "a/b");
  EXPECT_EQ(tools->rel(ws), "");
  EXPECT_EQ(tools->rel(outside / "x"), (outside / "x").string());
  EXPECT_EQ(tools->rel(ws / "bad\xFFname"), "bad\xEF\xBF\xBDname");
  EXPECT_EQ(if_empty(tools->rel(ws), "the workspace"), "the workspace");
  EXPECT_EQ(if_empty("a", "the workspace"), "a");
}

TEST_F(Confinement, CreatingTheWorkspaceMakesMissingFoldersAndReportsFailures) {
  auto made = LocalTools::create(ws / "x" / "y", true, true);
  EXPECT_TRUE(fs::is_directory(ws / "x" / "y"));
  EXPECT_EQ(made->root(), ws / "x" / "y");
  put("file", "f");
  try {
    // file is a plain file, so sub cannot be made in it. The error names the whole path asked for.
    LocalTools::create(ws / "file" / "sub", true, false);
    ADD_FAILURE() << "a folder below a file cannot be made";
  } catch (const Error& e) {
    EXPECT_EQ(error_text(e), "creating workspace " + (ws / "file" / "sub").string() + ": Not a directory (os error 20)");
  }
}

// Resolves while notes is a real folder, then puts a link to the outside in its place. The path
// still reads as inside, so the refusal has to come from the use.
TEST_F(Confinement, UsesNeverFollowALinkPutInAfterResolving) {
  auto path = tools->resolve("notes/a.txt");
  fs::rename(ws / "notes", ws / "notes_real");
  link("notes", outside);
  dir_write_outside("a.txt", "outside");
  // Both ways of opening a path must refuse alike.
  for (bool fallback : {false, true}) {
    confine::force_walk_fallback(fallback);
    try {
      confine::open(tools->root_handle(), path, O_RDONLY);
      ADD_FAILURE() << "opened through a link";
    } catch (const Error& e) {
      // ELOOP is also what the system reports for a link met where links are not allowed; no cycle
      // is involved here.
      EXPECT_STREQ(e.what(), "Too many levels of symbolic links (os error 40)");
    }
    EXPECT_THROW(confine::replace_file(tools->root_handle(), path, "x"), Error);
    EXPECT_THROW(confine::make_dirs(tools->root_handle(), ws / "notes" / "sub"), Error);
  }
  confine::force_walk_fallback(false);
  std::ifstream in(outside / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "outside");
  EXPECT_FALSE(fs::exists(outside / "sub"));
}

class SwappedLink : public Confinement, public ::testing::WithParamInterface<bool> {};

// A thread keeps swapping a folder of the workspace for a link to the outside
// while the tools run; nothing outside is ever read or written.
TEST_P(SwappedLink, NothingOutsideIsReadOrWrittenWhileAFolderIsSwapped) {
  confine::force_walk_fallback(GetParam());
  put("sub/f.txt", "inside\n");
  dir_write_outside("f.txt", "SECRET\n");
  halvane::testing::LinkSwapper swapper(ws / "sub", outside);
  // Run until the swapper has gone round many times, whatever the speed.
  for (int i = 0; i < 200 || swapper.swaps() < 50; ++i) {
    auto read = call("read_file", json{{"path", "sub/f.txt"}});
    EXPECT_EQ(read.text.find("SECRET"), std::string::npos);
    auto listed = call("search_files", json{{"pattern", "SECRET"}});
    EXPECT_EQ(listed.text, "No matches.");
    // The results of the write and the edit are not looked at, since either may fail in the middle
    // of a swap; what counts is the state outside after the loop.
    call("write_file", json{{"path", "sub/new.txt"}, {"content", "w"}});
    // SECRET stands in the outside copy and not in the inside one, so a replacement here would
    // mean that the outside copy had been read.
    call("edit_file", json{{"path", "sub/f.txt"}, {"old_text", "SECRET"}, {"new_text", "gone"}});
    if (i > 100000) break;
  }
  swapper.stop();
  confine::force_walk_fallback(false);
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  std::ifstream in(outside / "f.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "SECRET\n");
  // The two are secret.txt from the fixture and f.txt from this test; a temporary file left
  // outside would make a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
}

INSTANTIATE_TEST_SUITE_P(OpenPaths, SwappedLink, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByWalk" : "ByOpenat2"; });

}  // namespace
}  // namespace halvane::tools
