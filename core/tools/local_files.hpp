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

}  // namespace halvane::tools::local
