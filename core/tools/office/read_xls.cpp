// Legacy .xls workbooks, read by FreeXL in a short-lived helper process: the
// library over-reads its own buffers on crafted files, so it never runs in
// ours. The helper gets the file's bytes on its standard input, runs under
// memory and CPU limits of its own and a time limit of ours, and writes the
// cells back as records (xls_records.hpp) that are checked like any input.
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/child_process.hpp"
#include "runtime/executable.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "tools/office/read_book.hpp"
#include "tools/office/xls_records.hpp"
#include "util/error.hpp"

namespace halvane::office::read {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds helper_time{60};
constexpr std::string_view helper_name = "halvane-xls-text";

// Beside the running program first (an installed layout), then where the
// build put it.
std::optional<fs::path> helper_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / helper_name;
    if (runtime::is_executable_file(beside)) return beside;
  }
#ifdef HALVANE_XLS_HELPER
  if (runtime::is_executable_file(HALVANE_XLS_HELPER)) return fs::path(HALVANE_XLS_HELPER);
#endif
  return std::nullopt;
}

// The file's bytes, or none (with `why`) past the package's cap.
std::optional<std::string> file_bytes(const std::string& file_name, const Limits& limits, std::string& why) {
  int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) why = std::strerror(errno);
      break;
    }
    if (data.size() + static_cast<std::size_t>(n) > limits.package_bytes) {
      why = "the file is larger than " + std::to_string(limits.package_bytes >> 20) + " MiB";
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!why.empty()) return std::nullopt;
  return data;
}

// Takes the helper's records into `book` as they come; false once a cap
// ends the read (the rest is not wanted).
class Intake {
 public:
  Intake(Book& book, Budget& budget, const Limits& limits) : book_(book), budget_(budget), limits_(limits) {}

  bool feed(std::string_view piece) {
    pending_ += piece;
    std::size_t used = 0;
    bool go_on = true;
    for (;;) {
      xls::Record r;
      std::size_t n = xls::parse(std::string_view(pending_).substr(used), budget_.text_left, r);
      if (n == xls::incomplete) break;
      if (n == xls::too_long || n == xls::malformed) {
        if (n == xls::too_long) budget_.text_hit = true;
        else malformed_ = true;
        go_on = false;
        break;
      }
      used += n;
      if (!take(r)) {
        go_on = false;
        break;
      }
    }
    // What is left is one unfinished record, its text no longer than the
    // budget allows.
    pending_.erase(0, used);
    return go_on;
  }
  bool ended() const { return ended_; }
  bool malformed() const { return malformed_; }

 private:
  bool take(const xls::Record& r) {
    switch (r.kind) {
      case xls::Kind::sheet:
        if (book_.sheets.size() >= limits_.sheets) {
          book_.notes += "(only the first " + std::to_string(limits_.sheets) + " sheets were read)\n";
          return false;
        }
        book_.sheets.push_back(Sheet{r.text, {}});
        return true;
      case xls::Kind::end:
        ended_ = true;
        return false;
      default:
        break;
    }
    if (book_.sheets.empty()) {
      malformed_ = true;  // a cell before any sheet
      return false;
    }
    std::string value = r.kind == xls::Kind::integer ? std::to_string(r.integer)
                        : r.kind == xls::Kind::number ? number_text(r.number)
                                                       : r.text;
    set(book_.sheets.back().cells, budget_, r.row, r.col, &value, nullptr);
    return !budget_.spent();
  }

  Book& book_;
  Budget& budget_;
  const Limits& limits_;
  std::string pending_;
  bool ended_ = false, malformed_ = false;
};

// Hands the helper the file, then takes its records until they end or a cap
// does (which ends the helper too).
asio::awaitable<void> exchange(runtime::ChildProcess& child, std::string bytes, Intake& intake, bool& stopped,
                               std::optional<runtime::ExitStatus>& status) {
  try {
    co_await child.stdin_pipe()->write(std::move(bytes));
  } catch (const Error&) {
    // Gone already; its status says why.
  }
  child.stdin_pipe()->close();
  while (std::optional<std::string> piece = co_await child.stdout_pipe()->read_some()) {
    if (!intake.feed(*piece)) {
      stopped = !intake.ended() && !intake.malformed();
      if (!intake.ended()) child.kill();
      break;
    }
  }
  status = co_await child.wait();
}

}  // namespace

std::optional<Book> read_xls(const std::string& file_name, const Limits& limits, std::string& why) {
  std::optional<fs::path> helper = helper_path();
  if (!helper) {
    why = "the .xls reader " + std::string(helper_name) + " is not installed beside this program";
    return std::nullopt;
  }
  std::optional<std::string> bytes = file_bytes(file_name, limits, why);
  if (!bytes) return std::nullopt;
  // A helper that dies while we write must fail the write, not end us.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);

  Book book;
  Budget budget(limits);
  Intake intake(book, budget, limits);
  std::optional<runtime::ExitStatus> status;
  bool stopped = false, timed_out = false;
  runtime::Runtime rt({.worker_threads = 1, .max_blocking_threads = 1});
  try {
    rt.block_on([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      runtime::ChildOptions options;
      options.program = helper->string();
      options.args = {std::string(xls::helper_flag)};
      options.clear_env = true;
      options.stderr_mode = runtime::Stdio::null;
      runtime::ChildProcess child = runtime::ChildProcess::spawn(executor, std::move(options));
      try {
        co_await runtime::with_timeout(helper_time, exchange(child, std::move(*bytes), intake, stopped, status));
      } catch (const runtime::TimeoutError&) {
        timed_out = true;
        child.kill();
      }
    });
  } catch (const std::exception& e) {
    why = "the .xls reader failed (" + error_text(e) + ")";
    return std::nullopt;
  }
  if (timed_out) {
    why = "the .xls reader did not finish within " + std::to_string(helper_time.count()) + " s";
    return std::nullopt;
  }
  if (intake.malformed()) {
    why = "the .xls reader failed (its output did not read)";
    return std::nullopt;
  }
  if (!stopped && !(intake.ended() && status && status->success())) {
    if (status && status->code() == xls::not_a_workbook) why = "Cannot detect file format";
    else why = "the .xls reader failed (" + (status ? status->to_string() : std::string("no status")) + ")";
    return std::nullopt;
  }
  book.notes += budget.notes(limits);
  return book;
}

}  // namespace halvane::office::read
