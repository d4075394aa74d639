#include "runtime/child_process.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/signals.hpp"
#include "runtime/task.hpp"
#include "testing/temp_dir.hpp"
#include "util/error.hpp"

namespace halvane::runtime {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

ChildOptions bash(std::string script) {
  ChildOptions options;
  options.program = "bash";
  options.args = {"-c", std::move(script)};
  return options;
}

// True once `pid` is no longer a live process: gone, or a zombie waiting for
// a reaper that is not us.
bool process_is_dead(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool becomes_dead(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (process_is_dead(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  ChildProcessTest() { ignore_sigpipe(); }
  Runtime rt{RuntimeOptions{.worker_threads = 2}};
};

struct Output {
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::string status;
  std::optional<int> code;
};

awaitable<Output> collect(ChildProcess child) {
  Output o;
  auto ex = co_await asio::this_coro::executor;
  auto err_reader = spawn(ex, [err = child.take_stderr()]() mutable -> awaitable<std::vector<std::string>> {
    std::vector<std::string> lines;
    while (auto line = co_await err->read_line()) lines.push_back(*line);
    co_return lines;
  });
  while (auto line = co_await child.stdout_pipe()->read_line()) o.out.push_back(*line);
  o.err = co_await err_reader.join();
  auto status = co_await child.wait();
  o.status = status.to_string();
  o.code = status.code();
  co_return o;
}

TEST_F(ChildProcessTest, StdoutAndStderrLinesAndTheExitStatus) {
  auto o = rt.block_on([]() -> awaitable<Output> {
    auto here = co_await asio::this_coro::executor;
    auto child = ChildProcess::spawn(here,
                                     bash("echo out1; echo err1 >&2; printf 'out2\\r\\nlast'; exit 3"));
    co_return co_await collect(std::move(child));
  });
  EXPECT_EQ(o.out, std::vector<std::string>({"out1", "out2", "last"}));
  EXPECT_EQ(o.err, std::vector<std::string>({"err1"}));
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.status, "exit status: 3");
}

// A descriptor without close-on-exec, as every socket of Asio's is, stays
// with the parent.
TEST_F(ChildProcessTest, TheChildInheritsOnlyItsStandardStreams) {
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  int leaky = ::fcntl(null_fd, F_DUPFD, 100);  // F_DUPFD never sets close-on-exec
  ::close(null_fd);
  ASSERT_GE(leaky, 100);
  auto o = rt.block_on([leaky]() -> awaitable<Output> {
    auto here = co_await asio::this_coro::executor;
    auto child = ChildProcess::spawn(
        here, bash("if [ -e /proc/$$/fd/" + std::to_string(leaky) + " ]; then echo kept; else echo closed; fi"));
    co_return co_await collect(std::move(child));
  });
  ::close(leaky);
  EXPECT_EQ(o.out, std::vector<std::string>({"closed"}));
}

TEST_F(ChildProcessTest, StdinIsPipedAndClosingItEndsTheInput) {
  auto o = rt.block_on([]() -> awaitable<Output> {
    auto here = co_await asio::this_coro::executor;
    auto child = ChildProcess::spawn(here, bash("cat; echo done"));
    co_await child.stdin_pipe()->write("first\nsecond\n");
    child.stdin_pipe()->close();
    co_return co_await collect(std::move(child));
  });
  EXPECT_EQ(o.out, std::vector<std::string>({"first", "second", "done"}));
  EXPECT_EQ(o.status, "exit status: 0");
}

TEST_F(ChildProcessTest, LinesAreCappedAndSplitAcrossReadsWhole) {
  struct Case {
    std::string script;
    std::vector<std::size_t> line_sizes;  // the lines read, by length
    std::string error;
  };
  const std::vector<Case> cases = {
      // Far more than the cap, without a line feed: refused at the cap rather
      // than held in memory whole.
      {"head -c 20000000 /dev/zero | tr '\\0' a", {}, "a line of the output is longer than 8388608 bytes"},
      // Lines of every length around the read size, many per read.
      {"for n in 1 65535 65536 65537 3 200000 0 7; do head -c $n /dev/zero | tr '\\0' b; echo; done",
       {1, 65535, 65536, 65537, 3, 200000, 0, 7}, ""},
      {"head -c 8388608 /dev/zero | tr '\\0' c; echo", {8388608}, ""},
  };
  for (const auto& c : cases) {
    auto got = rt.block_on([&c]() -> awaitable<std::pair<std::vector<std::size_t>, std::string>> {
      auto here = co_await asio::this_coro::executor;
      auto options = bash(c.script);
      options.stderr_mode = Stdio::null;
      auto child = ChildProcess::spawn(here, options);
      std::vector<std::size_t> sizes;
      try {
        while (auto line = co_await child.stdout_pipe()->read_line()) {
          if (line->find_first_not_of(line->empty() ? "" : line->substr(0, 1)) != std::string::npos)
            co_return std::pair(sizes, std::string("a line mixed up"));
          sizes.push_back(line->size());
        }
      } catch (const Error& e) {
        co_return std::pair(sizes, std::string(e.what()));
      }
      co_return std::pair(sizes, std::string());
    });
    EXPECT_EQ(got.first, c.line_sizes) << c.script;
    EXPECT_EQ(got.second, c.error) << c.script;
  }
}

TEST_F(ChildProcessTest, WorkingFolderAndEnvironment) {
  testing::TempDir dir("halvane-runtime");
  ::setenv("HALVANE_TEST_REMOVED", "still here", 1);
  auto o = rt.block_on([&dir]() -> awaitable<Output> {
    auto options = bash("pwd; echo \"$HALVANE_TEST_SET\"; echo \"${HALVANE_TEST_REMOVED-unset}\"");
    options.cwd = dir.path();
    options.env["HALVANE_TEST_SET"] = "given value";
    options.env_remove.push_back("HALVANE_TEST_REMOVED");
    auto here = co_await asio::this_coro::executor;
    auto child = ChildProcess::spawn(here, options);
    co_return co_await collect(std::move(child));
  });
  ::unsetenv("HALVANE_TEST_REMOVED");
  ASSERT_EQ(o.out.size(), 3u);
  EXPECT_EQ(std::filesystem::canonical(o.out[0]), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(o.out[1], "given value");
  EXPECT_EQ(o.out[2], "unset");
}

TEST_F(ChildProcessTest, KillTakesTheWholeProcessGroup) {
  pid_t grandchild = 0;
  auto status = rt.block_on([&grandchild]() -> awaitable<std::string> {
    auto here = co_await asio::this_coro::executor;
    auto child =
        ChildProcess::spawn(here, bash("sleep 100 & echo $!; wait"));
    auto line = co_await child.stdout_pipe()->read_line();
    grandchild = std::stoi(line.value());
    child.kill();
    auto s = co_await child.wait();
    co_return s.to_string();
  });
  EXPECT_EQ(status, "signal: 9 (SIGKILL)");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(becomes_dead(grandchild));
}

TEST_F(ChildProcessTest, EveryCancelReachesDescendantsThatLeftTheGroup) {
  // setsid puts the grandchild in a session (and group) of its own, where
  // killing the child's group cannot reach it; the one below it forks again.
  const std::string script = "setsid bash -c 'sleep 300 & echo $!; sleep 300' & wait";
  enum class Cancel { kill, drop, shutdown };
  for (Cancel how : {Cancel::kill, Cancel::drop, Cancel::shutdown}) {
    std::vector<pid_t> escaped;
    {
      Runtime local(RuntimeOptions{.worker_threads = 1});
      Runtime& use = how == Cancel::shutdown ? local : rt;
      std::promise<void> started;
      auto task = use.spawn([&]() -> awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        auto child = ChildProcess::spawn(here, bash(script));
        auto line = co_await child.stdout_pipe()->read_line();
        const pid_t sleeper = std::stoi(line.value());
        escaped = {sleeper};
        // The setsid'd bash is the sleeper's parent.
        std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
        std::string text;
        std::getline(stat, text);
        escaped.push_back(std::stoi(text.substr(text.rfind(')') + 4)));
        started.set_value();
        if (how == Cancel::kill) {
          child.kill();
          co_await child.wait();
        } else if (how == Cancel::shutdown) {
          co_await child.wait();  // the runtime goes away under it
        }
      });
      started.get_future().wait();
      if (how != Cancel::shutdown) task.wait_blocking();
    }
    for (pid_t pid : escaped) EXPECT_TRUE(becomes_dead(pid)) << "cancel " << static_cast<int>(how) << " pid " << pid;
  }
}

TEST_F(ChildProcessTest, DroppingTheHandleKillsAndReaps) {
  pid_t pid = 0;
  pid_t grandchild = 0;
  rt.block_on([&]() -> awaitable<void> {
    auto here = co_await asio::this_coro::executor;
    auto child =
        ChildProcess::spawn(here, bash("sleep 100 & echo $!; wait"));
    pid = child.pid();
    auto line = co_await child.stdout_pipe()->read_line();
    grandchild = std::stoi(line.value());
  });
  ASSERT_GT(pid, 0);
  // Reaped: the pid is no child of ours any more, and no zombie is left.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(becomes_dead(grandchild));
}

TEST_F(ChildProcessTest, AbortingAReaderTaskKillsItsChild) {
  pid_t pid = 0;
  std::atomic<bool> started{false};
  auto task = rt.spawn([&]() -> awaitable<void> {
    auto here = co_await asio::this_coro::executor;
    auto child = ChildProcess::spawn(here, bash("echo up; sleep 100"));
    pid = child.pid();
    co_await child.stdout_pipe()->read_line();
    started = true;
    co_await child.wait();
  });
  while (!started) std::this_thread::yield();
  task.abort();
  EXPECT_THROW(task.wait_blocking(), Aborted);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
}

TEST(ChildProcessShutdown, ARuntimeThatStopsKillsAndReapsItsChildren) {
  ignore_sigpipe();
  pid_t pid = 0;
  pid_t grandchild = 0;
  {
    Runtime rt(RuntimeOptions{.worker_threads = 1});
    std::atomic<bool> started{false};
    rt.spawn([&]() -> awaitable<void> {
      auto here = co_await asio::this_coro::executor;
      auto child = ChildProcess::spawn(here, bash("sleep 100 & echo $!; wait"));
      pid = child.pid();
      auto line = co_await child.stdout_pipe()->read_line();
      grandchild = std::stoi(line.value());
      started = true;
      co_await child.wait();
    });
    while (!started) std::this_thread::yield();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(becomes_dead(grandchild));
}

TEST_F(ChildProcessTest, WritingToAChildThatIsGoneFailsWithBrokenPipe) {
  auto text = rt.block_on([]() -> awaitable<std::string> {
    auto here = co_await asio::this_coro::executor;
    auto child = ChildProcess::spawn(here, bash("exec 0<&-; exit 0"));
    co_await child.wait();
    try {
      co_await child.stdin_pipe()->write(std::string(1 << 16, 'x'));
    } catch (const Error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("written");
  });
  EXPECT_EQ(text, "Broken pipe (os error 32)");
}

TEST_F(ChildProcessTest, AProgramThatCannotBeFoundIsAnOsError) {
  for (const char* program : {"/nonexistent/halvane-no-such-program", "halvane-no-such-program"}) {
    auto text = rt.block_on([program]() -> awaitable<std::string> {
      ChildOptions options;
      options.program = program;
      auto here = co_await asio::this_coro::executor;
      try {
        ChildProcess::spawn(here, options);
      } catch (const Error& e) {
        co_return std::string(e.what());
      }
      co_return std::string("started");
    });
    EXPECT_EQ(text, "No such file or directory (os error 2)") << program;
  }
}

}  // namespace
}  // namespace halvane::runtime
