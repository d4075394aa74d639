#include "desktop/shell/opener.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/env_var.hpp"
#include "testing/temp_dir.hpp"

namespace halvane::shell {
namespace {

// An "xdg-open" on the PATH that reports, through a FIFO, the target it got
// and whether it still holds a descriptor that is not close-on-exec.
TEST(SystemOpener, HandsOverTheTargetAndNoOtherDescriptor) {
  testing::TempDir dir;
  const std::string fifo = (dir / "report").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  int leaky = ::fcntl(null_fd, F_DUPFD, 100);  // as Asio's sockets are: inherited by default
  ::close(null_fd);
  ASSERT_GE(leaky, 100);
  auto script = dir.write("bin/xdg-open", "#!/bin/sh\nif [ -e /proc/$$/fd/" + std::to_string(leaky) +
                                              " ]; then r=kept; else r=closed; fi\necho \"$r $1\" > '" + fifo + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::optional<std::string> error;
  {
    testing::EnvVar on_path("PATH", (dir / "bin").string() + ":" + path);
    error = system_opener()("https://example.test/a b");
  }
  ::close(leaky);
  ASSERT_EQ(error, std::nullopt);
  std::ifstream report(fifo);  // opens once the script writes
  std::string line;
  std::getline(report, line);
  EXPECT_EQ(line, "closed https://example.test/a b");

  EXPECT_EQ(system_opener()("-x"), "not something to open: -x");
}

}  // namespace
}  // namespace halvane::shell
