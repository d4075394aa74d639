#pragma once
// An environment variable set for one test. Each test runs in a process of
// its own under ctest, so nothing else reads the variable meanwhile.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace halvane::testing {

// Sets (or, with nullopt, unsets) a variable until the end of the scope,
// then restores what was there.
class EnvVar {
 public:
  EnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace halvane::testing
