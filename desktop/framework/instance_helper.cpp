// A second process for the framework's tests.
//   instance ID ARGS...  claims the single instance for ID: prints "handed
//                        off" and ends 0, or prints "primary" and ends 3
//   restart ARGS...      restarts itself once, then prints its arguments
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "desktop/framework/process.hpp"
#include "desktop/framework/single_instance.hpp"

using namespace halvane::framework;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "instance" && argc > 2) {
    Launch launch{std::vector<std::string>(argv, argv + argc), std::filesystem::current_path().string()};
    auto instance = SingleInstance::claim(argv[2], launch);
    std::cout << (instance ? "primary" : "handed off") << "\n";
    return instance ? 3 : 0;
  }
  if (mode == "restart") {
    if (std::getenv("HALVANE_TEST_RESTARTED")) {
      std::string line = "restarted: ";
      for (int i = 1; i < argc; ++i) line += (i > 1 ? "|" : "") + std::string(argv[i]);
      std::cout << line << "\n";
      return 0;
    }
    setenv("HALVANE_TEST_RESTARTED", "1", 1);
    std::cout << exec_self() << "\n";
    return 1;
  }
  std::cerr << "usage: framework_instance_helper instance ID ARGS... | restart ARGS...\n";
  return 2;
}
