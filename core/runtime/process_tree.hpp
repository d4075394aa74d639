#pragma once
// A child's whole tree of descendants, found through the parent links in
// /proc. A descendant that left the child's process group (setsid(), its own
// group) is still reached this way, which killing the group is not.
#include <vector>

#include <sys/types.h>

namespace halvane::runtime {

// Every live descendant of root (root excluded), each stopped with SIGSTOP
// as it is found so that none can fork past the search.
std::vector<pid_t> stop_descendants(pid_t root);

// Stops root and its tree, then SIGKILLs all of it. Root must be our own
// child not yet reaped (its pid cannot be reused meanwhile); the stopped
// descendants cannot reap theirs, so their pids stay theirs too.
void kill_tree(pid_t root);

}  // namespace halvane::runtime
