#include "runtime/process_tree.hpp"

#include <dirent.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace halvane::runtime {
namespace {

// (pid, parent pid) of every process visible now.
std::vector<std::pair<pid_t, pid_t>> parent_links() {
  std::vector<std::pair<pid_t, pid_t>> links;
  DIR* proc = ::opendir("/proc");
  if (!proc) return links;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    const long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
    links.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
  }
  ::closedir(proc);
  return links;
}

}  // namespace

std::vector<pid_t> stop_descendants(pid_t root) {
  std::set<pid_t> tree{root};
  std::vector<pid_t> found;
  // A process forking while we look may add a child after we passed its
  // parent; once every found process is stopped, a pass that adds nothing
  // means the tree is complete.
  for (bool added = true; added;) {
    added = false;
    for (const auto& [pid, ppid] : parent_links()) {
      if (!tree.contains(ppid) || tree.contains(pid)) continue;
      ::kill(pid, SIGSTOP);
      tree.insert(pid);
      found.push_back(pid);
      added = true;
    }
  }
  return found;
}

void kill_tree(pid_t root) {
  ::kill(root, SIGSTOP);
  const std::vector<pid_t> descendants = stop_descendants(root);
  ::kill(root, SIGKILL);
  for (pid_t pid : descendants) ::kill(pid, SIGKILL);
}

}  // namespace halvane::runtime
