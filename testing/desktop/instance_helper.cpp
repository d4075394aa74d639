// A second process for the framework's tests.
//   instance ID ARGS...  claims the single instance for ID: prints "handed
//                        off" and ends 0, or prints "primary" and ends 3
//   restart ARGS...      restarts itself once, then prints its arguments
#include <fcntl.h>
#include <sys/socket.h>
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
    if (const char* socket_fd = std::getenv("HALVANE_TEST_RESTARTED")) {
      // The socket opened before the restart must not have crossed into the new image.
      if (::fcntl(std::atoi(socket_fd), F_GETFD) != -1) std::cout << "a descriptor leaked\n";
      std::string line = "restarted: ";
      for (int i = 1; i < argc; ++i) line += (i > 1 ? "|" : "") + std::string(argv[i]);
      std::cout << line << "\n";
      return 0;
    }
    // A socket made without close-on-exec, as Asio makes its sockets.
    int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    setenv("HALVANE_TEST_RESTARTED", std::to_string(socket_fd).c_str(), 1);
    std::cout << exec_self() << "\n";
    return 1;
  }
  std::cerr << "usage: framework_instance_helper instance ID ARGS... | restart ARGS...\n";
  return 2;
}
