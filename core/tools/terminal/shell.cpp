/*
 * Runs a command in a child shell, reads both of its output pipes at the same time, and turns the
 * exit status and the captured text into a tool result. Shell::run starts the child and one reader
 * task for each pipe; a reader fills a Stream it shares with run, guarded by that Stream's mutex.
 * Once the shell has exited, drain gives the readers a bounded time to finish, and run stops them
 * before it formats the text. One time limit covers both the wait and the draining.
 */
#include "tools/terminal/shell.hpp"

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/this_coro.hpp>

#include "runtime/child_process.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tools/confine.hpp"
#include "tools/terminal/capture.hpp"
#include "util/error.hpp"

namespace halvane::tools {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// One stream's capture, filled by its reader task while the call waits.
struct Stream {
  explicit Stream(std::size_t keep) : capture(keep) {}
  std::mutex mutex;
  terminal::Capture capture;
  // Counts what was read whether or not the capture kept it, so drain can tell that output is
  // still arriving.
  std::uint64_t bytes = 0;
};

runtime::Task<void> start_reader(const asio::any_io_executor& executor, runtime::PipeReader pipe,
                                 std::shared_ptr<Stream> stream) {
  // The task holds its own reference to the stream, so the buffer lives as long as either side
  // needs it.
  return runtime::spawn(executor, [pipe = std::move(pipe), stream]() mutable -> asio::awaitable<void> {
    try {
      while (auto chunk = co_await pipe.read_some()) {
        std::lock_guard lock(stream->mutex);
        stream->capture.add(*chunk);
        stream->bytes += chunk->size();
      }
    } catch (const Error&) {
      // A read error ends the stream quietly; what was read stays.
    }
  });
}

// The locks are taken one after the other, so the sum is no snapshot of a single moment. The
// counters only grow, though, so two equal sums mean that neither stream moved in between.
std::uint64_t bytes_read(const std::shared_ptr<Stream>& a, const std::shared_ptr<Stream>& b) {
  std::uint64_t n = 0;
  for (const auto* s : {&a, &b}) {
    std::lock_guard lock((*s)->mutex);
    n += (*s)->bytes;
  }
  return n;
}

// Waits until both readers end, or until the pipes stay quiet for `quiet`
// (something the command left running still holds them), or the deadline.
asio::awaitable<void> drain(runtime::Task<void>& out, runtime::Task<void>& err, const std::shared_ptr<Stream>& out_s,
                            const std::shared_ptr<Stream>& err_s, std::chrono::milliseconds quiet,
                            Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) co_return;
    // Never waits past the deadline: with quiet at 1000 ms and 300 ms left, the window is 300 ms.
    const auto window =
        std::min<Clock::duration>(quiet, deadline - now);
    // Taken before waiting, so bytes that arrive during the window count as progress.
    const std::uint64_t before = bytes_read(out_s, err_s);
    try {
      co_await runtime::with_timeout(window, out.wait_finished());
      co_await runtime::with_timeout(window, err.wait_finished());
      co_return;
    } catch (const runtime::TimeoutError&) {
    }
    // No new bytes in a whole window means quiet. A background process printing every 500 ms keeps
    // a 1000 ms window going until the deadline.
    if (bytes_read(out_s, err_s) == before) co_return;
  }
}

std::string timed_out_text(std::uint64_t seconds) {
  return "Timed out after " + std::to_string(seconds) + "s and was stopped. Pass a larger timeout_secs if it needs longer.";
}

}  // namespace

std::uint64_t Shell::time_limit(const json& args) {
  // The default is filled in before clamping, so -3, which opt_u64 treats as absent, gives 120 and
  // not 1.
  return std::clamp<std::uint64_t>(opt_u64(args, "timeout_secs").value_or(default_timeout), 1, max_timeout);
}

ToolSpec Shell::spec() const {
  ToolSpec spec;
  spec.name = "run_command";
  spec.description =
      std::string("Run a shell command in your workspace and return its output and exit code. ") +
      "This computer runs Linux: the shell is bash." + " Non-interactive: don't start editors or prompts.";
  spec.input_schema = json{
      {"type", "object"},
      {"properties",
       {{"command", {{"type", "string"}}},
        {"cwd", {{"type", "string"}, {"description", "Folder relative to the workspace"}}},
        {"timeout_secs", {{"type", "integer"}, {"description", "Default 120, max 900"}}}}},
      {"required", {"command"}},
  };
  return spec;
}

asio::awaitable<ToolResult> Shell::run(const LocalTools& tools, json args) const {
  // Throws when the command is missing, before any process starts.
  const std::string command(arg_str(args, "command"));
  const std::uint64_t seconds = time_limit(args);
  std::filesystem::path cwd = tools.root();
  if (auto folder = opt_str(args, "cwd")) cwd = tools.resolve(*folder);

  runtime::ChildOptions options;
  options.program = options_.program;
  // The command is a single argument, so bash does all the parsing of quotes, pipes and variables;
  // -l makes it read the login profile first.
  options.args = {"-lc", command};
  options.stdin_mode = runtime::Stdio::null;
  // Lets a time-out reach background processes too, not just the shell.
  options.own_process_group = true;
  auto executor = co_await asio::this_coro::executor;
  const auto base = runtime::detail::base_executor(executor);
  std::optional<runtime::ChildProcess> child;
  try {
    // The shell starts in the folder that was checked: opened beneath the
    // workspace without following links, then entered by its descriptor, so
    // a folder swapped for a link in between is refused, not followed.
    Fd folder = confine::open(tools.root_handle(), cwd, O_PATH | O_DIRECTORY);
    options.cwd = cwd;
    // Only borrowed: folder keeps the descriptor open until this block ends, after the spawn.
    options.cwd_fd = folder.get();
    child.emplace(runtime::ChildProcess::spawn(base, std::move(options)));
  } catch (...) {
    // Covers a folder that can't be opened as well as a failed spawn, so both read "starting the
    // shell: ...".
    rethrow_with_context("starting the shell");
  }
  // Measured from the start, not from the shell's exit: with a limit of 120 s and a shell that
  // exits after 100 s, draining gets about 20 s at most.
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);

  auto out_s = std::make_shared<Stream>(options_.keep);
  auto err_s = std::make_shared<Stream>(options_.keep);
  auto out = start_reader(base, std::move(*child->take_stdout()), out_s);
  auto err = start_reader(base, std::move(*child->take_stderr()), err_s);
  // Readers never outlive the call, however it ends.
  runtime::AbortOnDrop stop_out(out.abort_handle());
  runtime::AbortOnDrop stop_err(err.abort_handle());

  std::optional<runtime::ExitStatus> status;
  try {
    // The readers are already running here; without them a command that fills a pipe would block
    // and never exit. Only a time-out is caught: anything else, such as a cancelled call, unwinds
    // and destroys child.
    status = co_await runtime::with_timeout(std::chrono::seconds(seconds), child->wait());
  } catch (const runtime::TimeoutError&) {
  }
  if (!status) {
    child.reset();  // kills the shell's whole process group
    co_return ToolResult::error(timed_out_text(seconds));
  }
  co_await drain(out, err, out_s, err_s, options_.quiet, deadline);
  // A reader may still be waiting on a pipe that a background process holds open, and would not
  // end by itself. Both are stopped and waited for before the captures are read.
  out.abort();
  err.abort();
  co_await out.wait_finished();
  co_await err.wait_finished();

  std::string text;
  {
    std::scoped_lock lock(out_s->mutex, err_s->mutex);
    text = terminal::output_text(out_s->capture, err_s->capture, max_output);
  }
  // Empty when a signal ended the shell, which counts as an error just as a non-zero code does.
  // The output is returned in either case.
  const auto code = status->code();
  std::string line = code ? "[exit " + std::to_string(*code) + "]\n" : std::string("[killed by a signal]\n");
  co_return ToolResult{line + text, !code || *code != 0};
}

}  // namespace halvane::tools
