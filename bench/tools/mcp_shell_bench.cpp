// Two figures for the plugin and terminal tools:
//  1. 10 000 small "tools/call" round trips to the scripted MCP server over
//     one connection, one at a time (requests/s, p50/p99 latency), then with
//     32 in flight;
//  2. run_command("true") from start to result (a login shell, `bash -lc
//     true`, with its output read through pipes), against the same shell
//     started by hand in the same run: posix_spawn of `bash -lc true` with
//     the same environment, its two pipes read to the end, waitpid. The
//     sides take turns. Last line: the anchor's time over ours (larger is
//     better; 1 means run_command adds nothing to the shell it starts).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/runtime.hpp"
#include "runtime/signals.hpp"
#include "testing/mcp/scripted_server.hpp"
#include "testing/temp_dir.hpp"
#include "tools/mcp/server.hpp"
#include "tools/terminal/shell.hpp"

extern char** environ;

namespace halvane::tools {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void mcp_round_trips(runtime::Runtime& rt) {
  auto [program, args] = halvane::testing::scripted_server(json::object());
  PluginConfig config{"bench", "Bench", program, args, {}, true};
  auto server = rt.block_on([&]() -> asio::awaitable<McpServerPtr> { co_return co_await McpServer::start(config); });
  static constexpr int count = 10000;
  std::vector<double> latencies;
  latencies.reserve(count);
  const auto begin = Clock::now();
  rt.block_on([&]() -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      json call_args = {{"i", i}};
      auto result = co_await server->call("bench__echo", std::move(call_args));
      if (result.is_error) throw Error(result.text);
      latencies.push_back(ms(Clock::now() - t0));
    }
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf("mcp tools/call, one at a time: %d requests in %.2f s = %.0f requests/s, p50 %.3f ms, p99 %.3f ms\n",
              count, seconds, count / seconds, percentile(latencies, 0.50), percentile(latencies, 0.99));

  static constexpr int in_flight = 32;
  const auto begin2 = Clock::now();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<runtime::Task<void>> workers;
    for (int w = 0; w < in_flight; ++w)
      workers.push_back(runtime::spawn(executor, [server, w]() -> asio::awaitable<void> {
        for (int i = w; i < count; i += in_flight) {
          json call_args = {{"i", i}};
          auto result = co_await server->call("bench__echo", std::move(call_args));
          if (result.is_error) throw Error(result.text);
        }
      }));
    co_await runtime::join_all(std::move(workers));
  });
  const double seconds2 = std::chrono::duration<double>(Clock::now() - begin2).count();
  std::printf("mcp tools/call, %d in flight: %d requests in %.2f s = %.0f requests/s\n", in_flight, count, seconds2,
              count / seconds2);
}

// `bash -lc true` by hand: stdin from /dev/null, stdout and stderr into
// pipes read until they end, as run_command does.
double spawn_shell_ms() {
  const auto t0 = Clock::now();
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw Error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  char arg0[] = "bash", arg1[] = "-lc", arg2[] = "true";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  int rc = ::posix_spawnp(&pid, "bash", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw Error("posix_spawnp failed");
  char buffer[4096];
  for (int fd : {out[0], err[0]}) {
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms(Clock::now() - t0);
}

void shell_start(runtime::Runtime& rt) {
  halvane::testing::TempDir dir;
  // An empty HOME, so the login shell's start-up is bash's own and not the
  // user's profile.
  std::filesystem::create_directories(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  auto tools = LocalTools::create(dir / "ws", false, true, LocalExtras{std::make_shared<Shell>(), nullptr});
  constexpr int rounds = 50;
  std::vector<double> shell, spawn;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    auto result = rt.block_on([&]() -> asio::awaitable<ToolResult> {
      json args = {{"command", "true"}};
      co_return co_await tools->call("run_command", std::move(args));
    });
    if (result.text != "[exit 0]\n") throw Error("run_command gave " + result.text);
    shell.push_back(ms(Clock::now() - t0));
    spawn.push_back(spawn_shell_ms());
  }
  const double shell_p50 = percentile(shell, 0.5), spawn_p50 = percentile(spawn, 0.5);
  std::printf("run_command(\"true\") start to result: p50 %.3f ms (bash -lc true, a login shell, empty HOME)\n",
              shell_p50);
  std::printf("posix_spawn of bash -lc true, pipes read, waitpid: p50 %.3f ms (the same shell by hand)\n", spawn_p50);
  std::printf("ratio bash -lc true by hand / run_command (larger is better; 1 means no overhead): %.2f\n",
              spawn_p50 / shell_p50);
}

}  // namespace
}  // namespace halvane::tools

int main() {
  halvane::runtime::ignore_sigpipe();
  halvane::runtime::Runtime rt(halvane::runtime::RuntimeOptions{.worker_threads = 2});
  try {
    halvane::tools::mcp_round_trips(rt);
    halvane::tools::shell_start(rt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", halvane::error_text(e).c_str());
    return 1;
  }
  return 0;
}
