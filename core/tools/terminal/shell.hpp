#pragma once
// run_command: one command line in bash inside the agent's workspace, under
// a time limit, answered with its exit status and output.
//
// The shell runs in a process group of its own; a time-out or a cancelled
// turn kills the whole group. Once the shell has exited, output still
// arriving is read until the pipes end or fall quiet, so a background process
// that keeps them open cannot turn a finished command into a time-out.
#include <chrono>
#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tools/local_tools.hpp"

namespace halvane::tools {

struct ShellOptions {
  std::string program = "bash";
  // Bytes kept of each stream's beginning and of its end.
  std::size_t keep = std::size_t{1} << 20;
  // After the shell has exited, reading stops once nothing arrives for this long.
  std::chrono::milliseconds quiet{1000};
};

class Shell final : public Terminal {
 public:
  static constexpr std::uint64_t default_timeout = 120;
  static constexpr std::uint64_t max_timeout = 900;
  static constexpr std::size_t max_output = 30000;

  explicit Shell(ShellOptions options = {}) : options_(std::move(options)) {}

  // The time limit in seconds a call's arguments ask for: timeout_secs as a
  // whole number, 0 raised to 1 and anything above 900 lowered to 900;
  // missing or of another kind, 120.
  static std::uint64_t time_limit(const nlohmann::json& args);

  ToolSpec spec() const override;
  asio::awaitable<ToolResult> run(const LocalTools& tools, nlohmann::json args) const override;

 private:
  ShellOptions options_;
};

}  // namespace halvane::tools
