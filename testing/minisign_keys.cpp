#include "testing/minisign_keys.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "util/base64.hpp"
#include "util/error.hpp"

extern char** environ;

namespace halvane::testing {

void run_quietly(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw Error("cannot start " + args[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Error(args[0] + " failed");
}

MinisignKeys::MinisignKeys() {
  for (const char* name : {"good", "other"}) {
    run_quietly({"minisign", "-G", "-W", "-p", (dir_ / (std::string(name) + ".pub")).string(), "-s",
                 (dir_ / (std::string(name) + ".key")).string()});
  }
}

std::string MinisignKeys::public_key(const std::string& name) const { return base64::encode(dir_.read(name + ".pub")); }

std::string MinisignKeys::sign(const std::string& content, const std::string& comment, const std::string& key,
                               bool legacy) {
  auto n = std::to_string(files_++);
  auto file = dir_.write("file" + n, content);
  auto sig = dir_ / ("file" + n + ".minisig");
  std::vector<std::string> args{"minisign", "-S", "-s", (dir_ / (key + ".key")).string(),
                                "-m", file.string(), "-t", comment, "-x", sig.string()};
  if (legacy) args.insert(args.begin() + 2, "-l");
  run_quietly(args);
  return dir_.read(sig.filename());
}

std::string update_manifest(const std::string& version, const std::string& platform, const std::string& url,
                            const std::string& minisig, const std::string& date,
                            std::optional<std::uint64_t> size) {
  nlohmann::json manifest = {{"version", version},
                             {"notes", "Faster routing."},
                             {"platforms", {{platform, {{"url", url}, {"signature", base64::encode(minisig)}}}}}};
  if (!date.empty()) manifest["date"] = date;
  if (size) manifest["platforms"][platform]["size"] = *size;
  return manifest.dump();
}

MinisignKeys& minisign_keys() {
  static MinisignKeys keys;
  return keys;
}

}  // namespace halvane::testing
