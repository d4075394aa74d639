#pragma once
// What the file tools share beyond the public interface.
#include <optional>
#include <string>

#include "tools/local_tools.hpp"

namespace halvane::tools::local {

// Opens a walked entry. A link is followed only when it resolves inside the
// workspace; nothing when the entry cannot be opened.
std::optional<Fd> open_entry(const confine::Root& root, const walk::Entry& entry, int flags);

// The whole content behind an open descriptor; throws the bare system error.
std::string read_all(int fd);
// The same into `out`, reusing its memory; `size` is the file's size if known.
void read_into(int fd, std::string& out, std::size_t size = 0);

}  // namespace halvane::tools::local
