#include "desktop/shell/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace halvane::shell {

Opener system_opener() {
  return [](const std::string& target) -> std::optional<std::string> {
    // "--" is not understood by xdg-open; a target is always an absolute
    // path or a URL, so it never reads as an option.
    if (target.empty() || target[0] == '-') return "not something to open: " + target;
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
    // Only the standard streams go along: the opened program, or a browser
    // it starts, must not keep the application's sockets (a sign-in
    // listener would stay reachable after it was closed here).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return "couldn't start xdg-open: " + std::string(std::strerror(rc));
    // Reaped in the background, so no zombie is left behind.
    std::thread([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
    return std::nullopt;
  };
}

}  // namespace halvane::shell
