/*
 * Closes the old descriptor, if any, before storing the new one.
 */
#include "tools/fd.hpp"

#include <unistd.h>

namespace halvane::tools {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace halvane::tools
