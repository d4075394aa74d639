#pragma once
// One running instance per user: the first process holds an abstract Unix
// socket named after the application identifier and the user; a later
// launch connects, hands over its arguments and working folder, and ends.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvane::framework {

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  // Claims the instance for this user. When a process of this user already
  // holds it, hands `launch` to that process and answers nothing: the
  // caller then ends. Uses GIO only; call it before the window exists.
  static std::unique_ptr<SingleInstance> claim(const std::string& identifier, const Launch& launch);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Runs on the main thread for each later launch.
  void on_second_launch(std::function<void(Launch)> callback);

  // False when the name could not be held (it stays unchecked then).
  bool holds_name() const;

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The abstract socket name for `identifier` and the current user.
std::string instance_socket_name(const std::string& identifier);

}  // namespace halvane::framework
