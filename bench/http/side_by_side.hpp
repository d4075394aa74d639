#pragma once
// What the HTTP and provider benches share to compare the project with plain
// libcurl fairly:
// - LoopbackServer: an HTTP/1.1 server on 127.0.0.1 in a process of its own
//   (forked before the bench starts any thread), so its work never counts
//   as the client's; one thread per connection, keep-alive honoured.
// - measure(): wall time and the whole process's CPU time (getrusage: every
//   thread, the runtime's included) of one run.
// - Sides: runs the contenders in turns, round after round, and gives the
//   medians, so a busy moment of the shared machine hits both alike, and
//   the medians of their differences and ratios round by round.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halvane::bench {

// Writes all of `data`; false once the peer is gone.
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct ServerRequest {
  std::string method;
  std::string path;
  std::string body;
};

class LoopbackServer {
 public:
  // Answers one request on `fd`; false closes the connection afterwards.
  using Handler = std::function<bool(int fd, const ServerRequest&)>;

  // Forks the server; call before any thread is started.
  explicit LoopbackServer(Handler handler) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("bench server");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    pid_ = ::fork();
    if (pid_ < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (pid_ == 0) serve(listener, std::move(handler));  // never returns
    ::close(listener);
  }
  ~LoopbackServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  [[noreturn]] static void serve(int listener, Handler handler) {
    ::signal(SIGPIPE, SIG_IGN);
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([fd, &handler] {
        connection(fd, handler);
        ::close(fd);
      }).detach();
    }
  }

  static void connection(int fd, const Handler& handler) {
    std::string buffer;
    char piece[16 << 10];
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0) return;
        buffer.append(piece, static_cast<std::size_t>(n));
      }
      std::string_view head(buffer.data(), head_end);
      ServerRequest request;
      auto space = head.find(' ');
      request.method = std::string(head.substr(0, space));
      auto path_end = head.find(' ', space + 1);
      request.path = std::string(head.substr(space + 1, path_end - space - 1));
      std::size_t body_length = 0;
      for (std::string_view name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
        if (auto at = head.find(name); at != std::string_view::npos)
          body_length = std::strtoul(head.data() + at + name.size(), nullptr, 10);
      }
      const std::size_t total = head_end + 4 + body_length;
      while (buffer.size() < total) {
        ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0) return;
        buffer.append(piece, static_cast<std::size_t>(n));
      }
      request.body = buffer.substr(head_end + 4, body_length);
      buffer.erase(0, total);
      if (!handler(fd, request)) return;
    }
  }

  int port_ = 0;
  pid_t pid_ = -1;
};

// A body of `size` bytes with a Content-Length, from one static buffer.
inline bool send_body(int fd, std::size_t size) {
  static const std::string block(1u << 20, 'z');
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(size) + "\r\n\r\n";
  if (!write_all(fd, head)) return false;
  for (std::size_t sent = 0; sent < size;) {
    std::size_t n = std::min(block.size(), size - sent);
    if (!write_all(fd, std::string_view(block).substr(0, n))) return false;
    sent += n;
  }
  return true;
}

inline size_t count_bytes(char*, size_t size, size_t count, void* total) {
  *static_cast<std::size_t*>(total) += size * count;
  return size * count;
}

// The plain libcurl side: one transfer on a reused easy handle, its body
// counted and dropped; the bytes it got.
inline std::size_t plain_perform(CURL* easy, const std::string& url) {
  std::size_t received = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &count_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  if (curl_easy_perform(easy) != CURLE_OK) {
    std::fprintf(stderr, "plain libcurl: transfer failed\n");
    std::exit(1);
  }
  return received;
}

struct Cost {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds of user and system time, all threads
};

inline double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <class F>
Cost measure(F&& run) {
  const double cpu_before = process_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  run();
  Cost cost;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  cost.cpu = process_cpu_seconds() - cpu_before;
  return cost;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Contenders run in turns, `rounds` times each; the order flips every round
// so neither always goes first.
class Sides {
 public:
  struct Side {
    std::string name;
    std::function<void()> run;
    std::vector<double> wall, cpu;
  };

  void add(std::string name, std::function<void()> run) { sides_.push_back({std::move(name), std::move(run), {}, {}}); }

  void run(int rounds) {
    for (auto& side : sides_) side.run();  // warm-up: connections, caches, pages
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < sides_.size(); ++i) {
        Side& side = sides_[round % 2 ? sides_.size() - 1 - i : i];
        Cost cost = measure(side.run);
        side.wall.push_back(cost.wall);
        side.cpu.push_back(cost.cpu);
      }
    }
  }

  // Median cost of one run of the named side.
  Cost cost(const std::string& name) const {
    const Side* side = find(name);
    return side ? Cost{median(side->wall), median(side->cpu)} : Cost{};
  }

  // The median over rounds of what `a` cost more than `b` in the same round,
  // in CPU seconds: each pair ran minutes apart at most, so a slow spell of
  // the machine lands on both of it, where two medians taken apart can each
  // catch a different one.
  double median_cpu_difference(const std::string& a, const std::string& b) const {
    const Side* first = find(a);
    const Side* second = find(b);
    if (!first || !second) return 0;
    std::vector<double> differences;
    for (std::size_t i = 0; i < first->cpu.size() && i < second->cpu.size(); ++i)
      differences.push_back(first->cpu[i] - second->cpu[i]);
    return median(std::move(differences));
  }

  // The median over rounds of `a`'s cost divided by `b`'s in the same round,
  // for wall and CPU time alike.
  Cost median_ratio(const std::string& a, const std::string& b) const {
    const Side* first = find(a);
    const Side* second = find(b);
    if (!first || !second) return {};
    std::vector<double> wall, cpu;
    for (std::size_t i = 0; i < first->cpu.size() && i < second->cpu.size(); ++i) {
      if (second->wall[i] > 0) wall.push_back(first->wall[i] / second->wall[i]);
      if (second->cpu[i] > 0) cpu.push_back(first->cpu[i] / second->cpu[i]);
    }
    return {median(std::move(wall)), median(std::move(cpu))};
  }

  void print(const char* unit_name, double units) const {
    for (const auto& side : sides_) {
      Cost c = cost(side.name);
      std::printf("%-28s wall %9.3f ms  cpu %9.3f ms  (%.3f ms cpu per %s)\n", side.name.c_str(), c.wall * 1e3,
                  c.cpu * 1e3, c.cpu * 1e3 / units, unit_name);
    }
  }

 private:
  const Side* find(const std::string& name) const {
    for (const auto& side : sides_)
      if (side.name == name) return &side;
    return nullptr;
  }

  std::vector<Side> sides_;
};

}  // namespace halvane::bench
