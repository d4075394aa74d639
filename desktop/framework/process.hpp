#pragma once
// The process side of the framework: the system opener and restart.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvane::framework {

// Opens a file, folder or URL with the desktop's default application
// without waiting for it; the error text when it cannot.
using Opener = std::function<std::optional<std::string>(const std::string& target)>;
std::optional<std::string> open_with_system(const std::string& target);

// What a restart runs: the AppImage when the application runs as one,
// otherwise this program itself.
std::string restart_target();

// The arguments the process was started with (from /proc/self/cmdline).
std::vector<std::string> own_arguments();

// Replaces the process image with a fresh start of the same program and
// arguments; returns only when that fails, with the reason.
std::string exec_self();

// exec_self, and when it fails: the reason on standard error, exit status 1.
[[noreturn]] void restart_process();

}  // namespace halvane::framework
