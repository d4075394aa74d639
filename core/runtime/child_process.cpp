#include "runtime/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/executable.hpp"
#include "runtime/os_error.hpp"
#include "runtime/process_tree.hpp"

extern char** environ;

namespace halvane::runtime {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct PipeEnds {
  Fd parent;
  Fd child;
};

// child_reads: the child's end is the read end (its stdin).
PipeEnds make_pipe(bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno);
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  if (child_reads) return {std::move(write_end), std::move(read_end)};
  return {std::move(read_end), std::move(write_end)};
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Written before any thread starts, only read after.
std::vector<std::pair<std::string, std::string>>& withheld() {
  static std::vector<std::pair<std::string, std::string>> variables;
  return variables;
}

std::vector<std::string> build_environment(const ChildOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : withheld())
    if (auto it = vars.find(name); it != vars.end() && it->second == value) vars.erase(it);
  for (const auto& name : options.env_remove) vars.erase(name);
  for (const auto& [name, value] : options.env) vars[name] = value;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    out.signal_ = WTERMSIG(status);
    out.core_dumped_ = WCOREDUMP(status);
  }
  return out;
}

void withhold_from_children(std::string name, std::string value) {
  withheld().emplace_back(std::move(name), std::move(value));
}

std::string ExitStatus::to_string() const {
  if (code_) return "exit status: " + std::to_string(*code_);
  if (signal_) {
    std::string out = "signal: " + std::to_string(*signal_);
    if (const char* abbrev = ::sigabbrev_np(*signal_)) out += std::string(" (SIG") + abbrev + ")";
    if (core_dumped_) out += " (core dumped)";
    return out;
  }
  return "unknown exit status";
}

// The children of one io_context that are still running. Tasks left
// suspended at shutdown are not always unwound, so their ChildProcess handles
// never run; the registry kills and reaps those children instead.
struct LiveChildren {
  std::mutex mutex;
  std::set<ChildProcess::Impl*> children;
};

struct ChildProcess::Impl {
  Impl(const asio::any_io_executor& executor, pid_t child, bool group, int pidfd_value)
      : pid(child), own_group(group), pidfd(executor, pidfd_value) {}

  // Both need `mutex` held.
  bool reap_locked(bool block) {
    if (status) return true;
    int wait_status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid, &wait_status, block ? 0 : WNOHANG);
      if (r == pid) {
        status = ExitStatus::from_wait_status(wait_status);
        return true;
      }
      if (r == 0) return false;
      if (errno == EINTR) continue;
      // Reaped elsewhere; nothing is left to wait for.
      status = ExitStatus();
      return true;
    }
  }
  // The group, and every descendant that left it (setsid() and the like).
  void kill_locked() {
    if (status) return;
    kill_tree(pid);
    if (own_group) ::killpg(pid, SIGKILL);
  }

  const pid_t pid;
  const bool own_group;
  std::mutex mutex;
  std::optional<ExitStatus> status;  // set once reaped
  asio::posix::stream_descriptor pidfd;  // readable once the child has ended
  std::optional<PipeWriter> in;
  std::optional<PipeReader> out;
  std::optional<PipeReader> err;
  std::shared_ptr<LiveChildren> registry;
};

namespace {

class ChildRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ChildRegistry(asio::execution_context& context)
      : asio::execution_context::service(context), live(std::make_shared<LiveChildren>()) {}
  const std::shared_ptr<LiveChildren> live;

 private:
  void shutdown() override {
    std::lock_guard lock(live->mutex);
    for (auto* child : live->children) {
      std::lock_guard child_lock(child->mutex);
      child->kill_locked();
      child->reap_locked(true);
    }
    live->children.clear();
  }
};

asio::execution_context::id ChildRegistry::id;

}  // namespace

ChildProcess ChildProcess::spawn(const asio::any_io_executor& executor, ChildOptions options) {
  std::string path = options.program;
  if (path.find('/') == std::string::npos) {
    auto found = find_executable(path);
    if (!found) throw_os_error(ENOENT);
    path = found->string();
  }

  std::vector<std::string> argv_strings;
  argv_strings.push_back(options.program);
  for (const auto& a : options.args) argv_strings.push_back(a);
  auto argv = pointers(argv_strings);
  auto env_strings = build_environment(options);
  auto envp = pointers(env_strings);

  FileActions actions;
  std::optional<PipeEnds> pipes[3];
  Fd null_fd;
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    if (modes[stream] == Stdio::pipe) {
      pipes[stream] = make_pipe(stream == 0);
      posix_spawn_file_actions_adddup2(actions.get(), pipes[stream]->child.get(), stream);
    } else if (modes[stream] == Stdio::null) {
      if (null_fd.get() < 0) {
        null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (null_fd.get() < 0) throw_os_error(errno);
      }
      posix_spawn_file_actions_adddup2(actions.get(), null_fd.get(), stream);
    }
  }
  // The folder's descriptor is used before the others are closed.
  if (options.cwd_fd >= 0)
    posix_spawn_file_actions_addfchdir_np(actions.get(), options.cwd_fd);
  else if (options.cwd)
    posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str());
  // Nothing but the standard streams is inherited: Asio's sockets are not
  // close-on-exec, and a child must not keep the application's listeners.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  SpawnAttr attr;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(attr.get(), &mask);
  // We ignore SIGPIPE; an ignored signal survives exec, so hand it back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) throw_os_error(rc);

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int error = errno;
    if (options.own_process_group)
      ::killpg(pid, SIGKILL);
    else
      ::kill(pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    throw_os_error(error);
  }

  auto impl = std::make_shared<Impl>(executor, pid, options.own_process_group, pidfd);
  impl->registry = asio::use_service<ChildRegistry>(asio::query(executor, asio::execution::context)).live;
  {
    std::lock_guard lock(impl->registry->mutex);
    impl->registry->children.insert(impl.get());
  }
  if (pipes[0]) impl->in.emplace(executor, pipes[0]->parent.release());
  if (pipes[1]) impl->out.emplace(executor, pipes[1]->parent.release());
  if (pipes[2]) impl->err.emplace(executor, pipes[2]->parent.release());
  return ChildProcess(std::move(impl));
}

ChildProcess::ChildProcess(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->status) {
      impl_->kill_locked();
      impl_->reap_locked(true);
    }
  }
  std::lock_guard lock(impl_->registry->mutex);
  impl_->registry->children.erase(impl_.get());
}

pid_t ChildProcess::pid() const { return impl_->pid; }

std::optional<PipeWriter>& ChildProcess::stdin_pipe() { return impl_->in; }
std::optional<PipeReader>& ChildProcess::stdout_pipe() { return impl_->out; }
std::optional<PipeReader>& ChildProcess::stderr_pipe() { return impl_->err; }
std::optional<PipeWriter> ChildProcess::take_stdin() { return std::exchange(impl_->in, std::nullopt); }
std::optional<PipeReader> ChildProcess::take_stdout() { return std::exchange(impl_->out, std::nullopt); }
std::optional<PipeReader> ChildProcess::take_stderr() { return std::exchange(impl_->err, std::nullopt); }

asio::awaitable<ExitStatus> ChildProcess::wait() {
  auto impl = impl_;
  for (;;) {
    {
      std::lock_guard lock(impl->mutex);
      if (impl->reap_locked(false)) co_return *impl->status;
    }
    asio::error_code ec;
    co_await impl->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (ec) throw_os_error(ec);
  }
}

namespace {

// Holds the child's state itself, so the handle may go while it waits.
asio::awaitable<void> ended_of(std::shared_ptr<ChildProcess::Impl> impl) {
  for (;;) {
    {
      std::lock_guard lock(impl->mutex);
      if (impl->status) co_return;
    }
    pollfd ready{impl->pidfd.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 0) == 1) co_return;
    asio::error_code ec;
    co_await impl->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (ec) throw_os_error(ec);
  }
}

}  // namespace

asio::awaitable<void> ChildProcess::ended() const { return ended_of(impl_); }

std::optional<ExitStatus> ChildProcess::try_wait() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->reap_locked(false)) return impl_->status;
  return std::nullopt;
}

void ChildProcess::kill() {
  std::lock_guard lock(impl_->mutex);
  impl_->kill_locked();
}

}  // namespace halvane::runtime
