#pragma once
// The interpreter the tests' Python helpers run under.
#include <unistd.h>

#include <string>

namespace halvane::testing {

// Debian's own python3, which carries the packages scripts/setup installs
// (python3-docx among them). Another one first on PATH may lack them, and a
// version manager's shim there costs a shell and half a dozen programs at
// every start.
inline std::string python3() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

}  // namespace halvane::testing
