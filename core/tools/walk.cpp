/*
 * Walks a folder tree depth first, showing each entry to a visitor before going into it, and
 * formats byte counts. go opens the starting folder through confine and hands it to go_folder,
 * which lists it with entries and opens subfolders relative to the parent's descriptor. A stop
 * from the visitor unwinds through all levels, while a folder that cannot be opened or read is
 * passed over.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "tools/local_tools.hpp"
#include "util/number.hpp"

namespace halvane::tools::local {

namespace fs = std::filesystem;

// Units are steps of 1024 and end at MB: 1023 stays in bytes, and 1536 becomes 1.5 KB.
std::string human(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1048576) return number::fixed(static_cast<double>(bytes) / 1024.0, 1) + " KB";
  return number::fixed(static_cast<double>(bytes) / 1048576.0, 1) + " MB";
}

// The match is exact and applies at any depth. go_folder still shows such a folder to the visitor
// and skips only its contents.
bool never_entered(std::string_view name) {
  static constexpr std::array<std::string_view, 8> names{
      ".git", "node_modules", "target", ".venv", "venv", "__pycache__", "dist", ".next"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

namespace walk {

namespace {

struct Item {
  std::string name;
  unsigned char type;
};

// The folder's entries sorted by name bytes; nothing when it cannot be read.
std::vector<Item> entries(int dir_fd) {
  std::vector<Item> out;
  // closedir also closes the descriptor it reads from, so a duplicate is listed and dir_fd stays
  // open for the caller's fstatat and openat. Both share one read position.
  int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return out;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), e->d_type});
  }
  ::closedir(dir);
  std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  return out;
}

Next go_folder(const Fd& dir, const fs::path& rel, std::uint32_t depth, std::uint32_t max_depth,
               const std::function<Next(const Entry&)>& visit) {
  for (auto& item : entries(dir.get())) {
    unsigned char type = item.type;
    // Some file systems do not report a type while listing. If fstatat fails too, the entry is
    // visited as neither folder nor link.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir.get(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    Entry entry{rel / item.name, item.name, dir.get(), type == DT_DIR, type == DT_LNK, depth};
    if (visit(entry) == Next::stop) return Next::stop;
    // Depth counts from 0, so a max_depth of 1 shows only the starting folder's entries and 2 goes
    // one level lower.
    if (!entry.is_folder || never_entered(item.name) || depth + 1 >= max_depth) continue;
    // O_NOFOLLOW makes the open fail if a link has replaced the folder since it was listed.
    Fd sub(::openat(dir.get(), item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub && go_folder(sub, entry.path, depth + 1, max_depth, visit) == Next::stop) return Next::stop;
  }
  return Next::go_on;
}

}  // namespace

Next go(const confine::Root& root, const fs::path& folder, std::uint32_t max_depth,
        const std::function<Next(const Entry&)>& visit) {
  Fd dir;
  try {
    dir = confine::open(root, folder, O_RDONLY | O_DIRECTORY);
  } catch (const std::exception&) {
    return Next::go_on;
  }
  return go_folder(dir, confine::below(root, folder), 0, max_depth, visit);
}

}  // namespace walk
}  // namespace halvane::tools::local
