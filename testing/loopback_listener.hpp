#pragma once
// A listening TCP socket on 127.0.0.1 at a port the system picks, for tests
// whose peer speaks HTTP byte by byte on a thread of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace halvane::testing {

// The listening socket; its port goes to `port`. Throws "WHO: cannot listen".
inline int listen_on_loopback(int backlog, std::uint16_t& port, const std::string& who) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    throw std::runtime_error(who + ": cannot listen");
  }
  port = ntohs(address.sin_port);
  return listener;
}

}  // namespace halvane::testing
