#pragma once
// A child process with piped standard streams, in a process group of its own.
// Dropping the handle of a child that has not been waited for kills its whole
// group and reaps it, so neither strays nor zombies are left behind. The same
// happens to every child still running when its io_context shuts down, even
// if the task holding it was never unwound.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/pipe.hpp"

namespace halvane::runtime {

enum class Stdio { pipe, null, inherit };

struct ChildOptions {
  std::string program;             // a path, or a name looked up on PATH
  std::vector<std::string> args;   // after the program name
  std::optional<std::filesystem::path> cwd;
  // An open folder to start in instead of `cwd`: the child changes into
  // that very folder (fchdir), whatever its name leads to by then. Borrowed:
  // it must stay open until spawn returns.
  int cwd_fd = -1;
  bool clear_env = false;          // start from an empty environment
  std::map<std::string, std::string> env;  // set or replace
  std::vector<std::string> env_remove;
  Stdio stdin_mode = Stdio::pipe;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  bool own_process_group = true;   // kill() then reaches the child's children too
};

// How a child ended, worded like the platform: "exit status: 1",
// "signal: 9 (SIGKILL)".
class ExitStatus {
 public:
  static ExitStatus from_wait_status(int status);
  std::optional<int> code() const { return code_; }
  std::optional<int> signal() const { return signal_; }
  bool success() const { return code_ == 0; }
  std::string to_string() const;

 private:
  std::optional<int> code_;
  std::optional<int> signal_;
  bool core_dumped_ = false;
};

// Marks a variable this process set for its own libraries: while it still
// holds `value`, no child started here inherits it (options.env can still
// give it one). Call before any thread starts.
void withhold_from_children(std::string name, std::string value);

class ChildProcess {
 public:
  // Starts the child; throws halvane::Error with the system's text when it
  // cannot be started (for example "No such file or directory (os error 2)").
  static ChildProcess spawn(const asio::any_io_executor& executor, ChildOptions options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t pid() const;

  // The parent's pipe ends, present when that stream was piped. Take them to
  // hand them to other tasks; a taken end outlives the handle.
  std::optional<PipeWriter>& stdin_pipe();
  std::optional<PipeReader>& stdout_pipe();
  std::optional<PipeReader>& stderr_pipe();
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // Waits for the child to end and reaps it; later calls give the same status.
  asio::awaitable<ExitStatus> wait();
  // Completes once the child has ended, without reaping it: its process
  // group still exists then, so kill() still reaches what it left running.
  // One waiter at a time, and not beside wait().
  asio::awaitable<void> ended() const;
  // The status when the child has ended (reaping it), without waiting.
  std::optional<ExitStatus> try_wait();
  // SIGKILL to the child's process group (or the child alone without one).
  // Does nothing once the child has been reaped.
  void kill();

  struct Impl;  // opaque; public only for the runtime's own registry

 private:
  explicit ChildProcess(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvane::runtime
