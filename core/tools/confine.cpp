#include "tools/confine.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "runtime/os_error.hpp"
#include "util/text.hpp"
#include "util/error.hpp"

namespace halvane::tools::confine {

namespace fs = std::filesystem;

namespace {

constexpr int max_link_hops = 40;

std::atomic<bool> forced_walk{false};
std::atomic<bool> kernel_lacks_openat2{false};

[[noreturn]] void os_fail(int error) { runtime::throw_os_error(error); }

// Root component and names; "." and empty parts dropped, ".." taking back the
// last name (never the root).
fs::path fold(const fs::path& p) {
  fs::path out;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s == "/") {
      out = "/";
    } else if (s.empty() || s == ".") {
      continue;
    } else if (s == "..") {
      if (out.has_relative_path()) out = out.parent_path();
    } else {
      out /= part;
    }
  }
  return out;
}

std::vector<std::string> names_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s.empty() || s == "/" || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

fs::path join(const fs::path& base, const std::vector<std::string>& names) {
  fs::path out = base;
  for (const auto& n : names) out /= n;
  return out;
}

// A folded absolute path under the configured spelling of the root, spelled
// under the canonical one instead; any other path unchanged.
fs::path canonical_spelling(const Root& root, const fs::path& folded) {
  const fs::path& alias = root.configured();
  if (alias.empty() || !folded.is_absolute() || is_within(folded, root.path()) || !is_within(folded, alias))
    return folded;
  fs::path out = root.path();
  for (const auto& n : names_of(folded.lexically_relative(alias))) out /= n;
  return out;
}

std::optional<std::string> read_link(int fd) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Walks `queue` (names below the root) from the root descriptor, resolving
// every link inside the root. Nothing when the path leaves the root, loops or
// cannot be read.
std::optional<fs::path> walk_resolve(const Root& root, std::deque<std::string> queue) {
  std::vector<Fd> folders;          // open folder for each name that is a folder
  std::vector<std::string> names;   // canonical names so far; a non-folder only last
  int hops = 0;
  auto current = [&] { return folders.empty() ? root.fd() : folders.back().get(); };
  auto pop_name = [&] {
    if (folders.size() == names.size()) folders.pop_back();
    names.pop_back();
  };
  // Folds the names left when the walk cannot go on; false when a ".." would
  // climb above the root. Sets `again` when a ".." took back a name, since
  // what follows may then exist after all.
  auto fold_rest = [&](std::deque<std::string>& rest, bool& again) {
    std::deque<std::string> out;
    again = false;
    for (auto& n : rest) {
      if (n.empty() || n == ".") continue;
      if (n != "..") {
        out.push_back(std::move(n));
      } else if (!out.empty()) {
        out.pop_back();
        again = true;
      } else if (!names.empty()) {
        pop_name();
        again = true;
      } else {
        return false;
      }
    }
    rest = std::move(out);
    return true;
  };

  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (names.empty()) return std::nullopt;
      pop_name();
      continue;
    }
    const bool under_file = folders.size() != names.size();
    Fd fd;
    if (!under_file) fd.reset(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (under_file || (!fd && (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG))) {
      // Nothing of that name: the rest names what does not exist yet.
      queue.push_front(std::move(name));
      bool again = false;
      if (!fold_rest(queue, again)) return std::nullopt;
      if (again) continue;
      names.insert(names.end(), queue.begin(), queue.end());
      break;
    }
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      if (++hops > max_link_hops) return std::nullopt;
      auto target = read_link(fd.get());
      if (!target) return std::nullopt;
      fs::path t(*target);
      std::vector<std::string> parts;
      if (t.is_absolute()) {
        fs::path folded = canonical_spelling(root, fold(t));
        if (!is_within(folded, root.path())) return std::nullopt;
        folders.clear();
        names.clear();
        parts = names_of(folded.lexically_relative(root.path()));
      } else {
        for (const auto& part : t) parts.push_back(part.native());
      }
      queue.insert(queue.begin(), parts.begin(), parts.end());
      continue;
    }
    names.push_back(std::move(name));
    if (S_ISDIR(st.st_mode)) folders.push_back(std::move(fd));
  }
  return join(root.path(), names);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }


// Opens `rel` below the root one component at a time, refusing links.
Fd open_by_walk(const Root& root, const std::vector<std::string>& names, int flags, mode_t mode) {
  Fd dir;
  auto current = [&] { return dir ? dir.get() : root.fd(); };
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    Fd next(::openat(current(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) os_fail(errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) os_fail(errno);
    if (S_ISLNK(st.st_mode)) os_fail(ELOOP);
    if (!S_ISDIR(st.st_mode)) os_fail(ENOTDIR);
    dir = std::move(next);
  }
  const char* last = names.empty() ? "." : names.back().c_str();
  Fd fd(::openat(current(), last, flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) os_fail(errno);
  if (flags & O_PATH) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) os_fail(ELOOP);
  }
  return fd;
}

std::string temp_name() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::uint64_t bits = random() ^ (static_cast<std::uint64_t>(counter.fetch_add(1)) << 40);
  std::string out = ".halvane-";
  for (int i = 0; i < 16; ++i) out += hex[(bits >> (i * 4)) & 0xF];
  return out + ".tmp";
}

void write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      os_fail(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Root::Root(fs::path canonical) : path_(std::move(canonical)) {
  fd_.reset(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) os_fail(errno);
}

Root::Root(fs::path canonical, const fs::path& configured) : Root(std::move(canonical)) {
  std::error_code ec;
  fs::path alias = fold(fs::absolute(configured, ec));
  if (ec || alias.empty() || alias == path_) return;
  // Folded by text, a ".." after a link could name another folder than the
  // one the system reaches; such a spelling is no alias.
  fs::path reached = fs::canonical(alias, ec);
  if (!ec && reached == path_) configured_ = std::move(alias);
}

std::string outside_message(std::string_view input, const fs::path& root) {
  return std::string(input) + " is outside this agent's workspace (" + root.string() +
         "). Ask the user to change the agent's workspace folder if you need it.";
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

fs::path resolve(const Root& root, std::string_view input) {
  auto refuse = [&]() -> fs::path { throw Error(outside_message(input, root.path())); };
  std::string_view trimmed = text::trim(input);
  if (has_nul(trimmed)) return refuse();
  fs::path given(trimmed);
  fs::path folded = canonical_spelling(root, fold(given.is_absolute() ? given : root.path() / given));
  if (!is_within(folded, root.path())) return refuse();
  auto names = names_of(folded.lexically_relative(root.path()));
  auto resolved = walk_resolve(root, std::deque<std::string>(names.begin(), names.end()));
  if (!resolved || !is_within(*resolved, root.path())) return refuse();
  return *resolved;
}

fs::path below(const Root& root, const fs::path& resolved_path) {
  if (!resolved_path.is_absolute()) return resolved_path;
  const fs::path resolved = canonical_spelling(root, resolved_path);
  fs::path out;
  auto p = resolved.begin();
  for (auto r = root.path().begin(); r != root.path().end() && p != resolved.end(); ++r) {
    if (r->empty()) continue;
    ++p;
  }
  for (; p != resolved.end(); ++p)
    if (!p->empty()) out /= *p;
  return out;
}

Fd open(const Root& root, const fs::path& resolved_path, int flags, mode_t mode) {
  const fs::path resolved = canonical_spelling(root, resolved_path);
  if (resolved.is_absolute() && !is_within(resolved, root.path())) os_fail(EXDEV);
  fs::path rel = below(root, resolved);
  if (has_nul(rel.native())) os_fail(EINVAL);
  auto names = names_of(rel);
  for (const auto& n : names)
    if (n == "..") os_fail(EXDEV);
  if (!forced_walk.load() && !kernel_lacks_openat2.load()) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
    const std::string path = names.empty() ? "." : rel.native();
    long fd = ::syscall(SYS_openat2, root.fd(), path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // Some sandboxes refuse system calls they do not know with EPERM.
    if (errno != ENOSYS && errno != EPERM) os_fail(errno);
    if (errno == ENOSYS) kernel_lacks_openat2.store(true);
  }
  return open_by_walk(root, names, flags, mode);
}

Fd make_dirs(const Root& root, const fs::path& resolved_path) {
  const fs::path resolved = canonical_spelling(root, resolved_path);
  if (resolved.is_absolute() && !is_within(resolved, root.path())) os_fail(EXDEV);
  fs::path rel = below(root, resolved);
  if (has_nul(rel.native())) os_fail(EINVAL);
  Fd dir(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
  if (!dir) os_fail(errno);
  for (const auto& name : names_of(rel)) {
    if (name == "..") os_fail(EXDEV);
    for (int attempt = 0;; ++attempt) {
      Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        if (errno != ENOENT || attempt > 0) os_fail(errno);
        if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) os_fail(errno);
        continue;
      }
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) os_fail(errno);
      if (S_ISLNK(st.st_mode)) os_fail(ELOOP);
      if (!S_ISDIR(st.st_mode)) os_fail(ENOTDIR);
      dir = std::move(next);
      break;
    }
  }
  return dir;
}

void replace_file(const Root& root, const fs::path& resolved, std::string_view content) {
  fs::path rel = below(root, resolved);
  auto names = names_of(rel);
  if (names.empty()) os_fail(EISDIR);
  const std::string name = names.back();
  Fd dir = open(root, rel.parent_path(), O_PATH | O_DIRECTORY);
  struct stat old {};
  const bool exists = ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(old.st_mode)) os_fail(EISDIR);

  std::string temp;
  Fd out;
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    temp = temp_name();
    out.reset(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out && errno != EEXIST) os_fail(errno);
  }
  if (!out) os_fail(EEXIST);
  try {
    if (exists && S_ISREG(old.st_mode)) (void)::fchmod(out.get(), old.st_mode & 07777);
    write_all(out.get(), content);
    if (::fsync(out.get()) != 0) os_fail(errno);
    if (::close(out.release()) != 0) os_fail(errno);
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) os_fail(errno);
  } catch (...) {
    out.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throw;
  }
}

void force_walk_fallback(bool on) { forced_walk.store(on); }

}  // namespace halvane::tools::confine
