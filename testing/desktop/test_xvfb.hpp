#pragma once
// A private X server for a test or benchmark program: Xvfb chooses a free
// display itself (-displayfd), so parallel programs never race for one.
#include <sys/types.h>

#include <string>

namespace halvane::framework::test {

class Xvfb {
 public:
  // Starts the server and points DISPLAY (and GDK) at it; throws when it
  // does not come up.
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace halvane::framework::test
