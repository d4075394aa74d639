// run_command through LocalTools, with real bash processes.
#include "tools/terminal/shell.hpp"

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/signals.hpp"
#include "testing/link_swapper.hpp"
#include "testing/temp_dir.hpp"

namespace halvane::tools {
namespace {

using nlohmann::json;

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() : ws(std::filesystem::canonical(dir.path()) / "ws"), rt(runtime::RuntimeOptions{.worker_threads = 2}) {
    runtime::ignore_sigpipe();
    // The login shell reads the profile of HOME; the user's own may be slow
    // to run (and runs into locks when many shells start at once).
    std::filesystem::create_directories(dir.path() / "home");
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    tools = LocalTools::create(ws, false, true, LocalExtras{std::make_shared<Shell>(), nullptr});
  }

  ToolResult run(json args) {
    return rt.block_on([&]() -> asio::awaitable<ToolResult> { co_return co_await tools->call("run_command", args); });
  }

  // Reads the pid a command writes into the named pipe `name`; blocks until
  // the command has written it.
  pid_t read_pid(const std::string& name) {
    std::ifstream in(ws / name);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  // Waits for a process that is not our child to end.
  static bool ends(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 30000);
    ::close(fd);
    return ready == 1;
  }

  halvane::testing::TempDir dir;
  std::filesystem::path ws;
  runtime::Runtime rt;
  std::shared_ptr<LocalTools> tools;
};

TEST_F(ShellTest, StatusLineAndOutput) {
  std::filesystem::create_directories(ws / "sub");
  struct Case {
    json args;
    std::string text;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {{{"command", "true"}}, "[exit 0]\n", false},
      {{{"command", "echo out; exit 3"}}, "[exit 3]\nout", true},
      {{{"command", "printf out; echo ' ' >&2"}}, "[exit 0]\nout", false},
      {{{"command", "printf out; echo err >&2"}}, "[exit 0]\nout\nerr", false},
      {{{"command", "echo err >&2; echo out"}}, "[exit 0]\nout\nerr", false},
      {{{"command", "kill -9 $$"}}, "[killed by a signal]\n", true},
      {{{"command", "printf 'a\\377b'"}}, "[exit 0]\na\xEF\xBF\xBD" "b", false},
      {{{"command", "pwd"}, {"cwd", "sub"}}, "[exit 0]\n" + (ws / "sub").string(), false},
      {{{"command", "pwd"}, {"cwd", (ws / "sub").string()}}, "[exit 0]\n" + (ws / "sub").string(), false},
      {{{"command", "pwd"}, {"cwd", 5}}, "[exit 0]\n" + ws.string(), false},
      {{{"command", "echo ${HOME:+home is set}"}}, "[exit 0]\nhome is set", false},
      {{{"cwd", "sub"}}, "missing string argument `command`", true},
      {{{"command", 5}}, "missing string argument `command`", true},
      {{{"command", "true"}, {"cwd", "missing"}}, "starting the shell: No such file or directory (os error 2)", true},
      {{{"command", "head -c 100000 /dev/zero | tr '\\0' a"}},
       "[exit 0]\n" + std::string(20000, 'a') + "\n\xE2\x80\xA6 [70000 bytes omitted] \xE2\x80\xA6\n" + std::string(10000, 'a'),
       false},
  };
  for (const auto& c : cases) {
    const auto result = run(c.args);
    EXPECT_EQ(result.text, c.text) << c.args.dump();
    EXPECT_EQ(result.is_error, c.is_error) << c.args.dump();
  }
}

TEST_F(ShellTest, ACwdOutsideTheWorkspaceStartsNothing) {
  const auto result = run({{"command", "touch started"}, {"cwd", "../"}});
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.text, "../ is outside this agent's workspace (" + ws.string() +
                             "). Ask the user to change the agent's workspace folder if you need it.");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "started"));
  EXPECT_FALSE(std::filesystem::exists(ws / "started"));
}

// A thread keeps exchanging the working folder for a link to the outside
// while shells start there: every shell starts in the folder that was
// checked, or not at all.
TEST_F(ShellTest, AWorkingFolderSwappedForALinkIsNeverFollowed) {
  namespace fs = std::filesystem;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(ws / "sub");
  halvane::testing::LinkSwapper swapper(ws / "sub", outside);
  int started = 0;
  // Many runs, many swaps and many shells started, however fast either side
  // goes (a run that meets the folder swapped fails at once).
  for (int i = 0; (i < 150 || swapper.swaps() < 50 || started < 20) && i < 100000; ++i) {
    if (!run({{"command", "touch here"}, {"cwd", "sub"}}).is_error) ++started;
  }
  swapper.stop();
  EXPECT_GE(started, 20);
  EXPECT_FALSE(fs::exists(outside / "here"));
  EXPECT_TRUE(fs::exists(ws / "sub" / "here"));
}

TEST_F(ShellTest, TheTimeLimit) {
  const std::vector<std::pair<json, std::uint64_t>> limits = {
      {json::object(), 120},        {{{"timeout_secs", 0}}, 1},       {{{"timeout_secs", 5000}}, 900},
      {{{"timeout_secs", 900}}, 900}, {{{"timeout_secs", -3}}, 120},    {{{"timeout_secs", 2.5}}, 120},
      {{{"timeout_secs", "60"}}, 120}, {{{"timeout_secs", 60}}, 60},
  };
  for (const auto& [args, seconds] : limits) EXPECT_EQ(Shell::time_limit(args), seconds) << args.dump();
}

TEST_F(ShellTest, ATimeOutStopsEverythingTheCommandStarted) {
  // A busy machine may take longer than the limit to start the login shell;
  // the limit then grows until the command has got as far as its background
  // process.
  for (std::uint64_t limit = 1; limit <= 64; limit *= 2) {
    std::filesystem::remove(ws / "bg.pid");
    const auto result = run({{"command", "sleep 60 & echo $! > bg.pid; sleep 60"}, {"timeout_secs", limit}});
    EXPECT_EQ(result.text, "Timed out after " + std::to_string(limit) +
                               "s and was stopped. Pass a larger timeout_secs if it needs longer.");
    EXPECT_TRUE(result.is_error);
    std::ifstream in(ws / "bg.pid");
    pid_t background = 0;
    if (!(in >> background)) continue;
    EXPECT_TRUE(ends(background));
    return;
  }
  ADD_FAILURE() << "the command never started its background process";
}

TEST_F(ShellTest, ACancelledCallStopsEverythingTheCommandStarted) {
  ASSERT_EQ(::mkfifo((ws / "pid").c_str(), 0600), 0);
  json args = {{"command", "sleep 60 & echo $! > pid; sleep 60"}};
  auto task = rt.spawn([this, args]() -> asio::awaitable<ToolResult> {
    co_return co_await tools->call("run_command", args);
  });
  const pid_t background = read_pid("pid");
  task.abort();
  try {
    task.wait_blocking();  // how the abort is reported is the caller's business
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(ends(background));
}

TEST_F(ShellTest, ABackgroundProcessHoldingTheOutputDoesNotTurnDoneIntoATimeOut) {
  const auto result = run({{"command", "echo before; sleep 60 & echo $! > bg.pid; echo after >&2"}, {"timeout_secs", 60}});
  EXPECT_EQ(result.text, "[exit 0]\nbefore\nafter");
  EXPECT_FALSE(result.is_error);
  std::ifstream in(ws / "bg.pid");
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
}

TEST_F(ShellTest, TheSpecOffered) {
  const auto specs = tools->tools();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].name, "run_command");
  EXPECT_EQ(specs[0].description,
            "Run a shell command in your workspace and return its output and exit code. This computer runs Linux: "
            "the shell is bash. Non-interactive: don't start editors or prompts.");
  EXPECT_EQ(specs[0].input_schema.dump(),
            R"({"properties":{"command":{"type":"string"},"cwd":{"description":"Folder relative to the workspace",)"
            R"("type":"string"},"timeout_secs":{"description":"Default 120, max 900","type":"integer"}},)"
            R"("required":["command"],"type":"object"})");
}

// The workspace named through a link: the folder may be given in that
// spelling and the command runs in the real folder.
TEST_F(ShellTest, AWorkspaceReachedThroughALinkTakesItsConfiguredFolder) {
  const std::filesystem::path base = ws.parent_path();
  std::filesystem::create_directories(base / "real" / "lws" / "sub");
  std::filesystem::create_directory_symlink(base / "real", base / "link");
  const std::filesystem::path configured = base / "link" / "lws";
  tools = LocalTools::create(configured, false, true, LocalExtras{std::make_shared<Shell>(), nullptr});
  const auto inside = run({{"command", "pwd -P"}, {"cwd", (configured / "sub").string()}});
  EXPECT_EQ(inside.text, "[exit 0]\n" + (base / "real" / "lws" / "sub").string());
  EXPECT_FALSE(inside.is_error);
  const auto outside = run({{"command", "touch started"}, {"cwd", (base / "link").string()}});
  EXPECT_TRUE(outside.is_error);
  EXPECT_FALSE(std::filesystem::exists(base / "real" / "started"));
}

}  // namespace
}  // namespace halvane::tools
