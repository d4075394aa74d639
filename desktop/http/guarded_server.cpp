#include "desktop/http/guarded_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace halvane::http {

namespace {

using Clock = std::chrono::steady_clock;

// Set while a connection beyond the bound is closed unserved.
thread_local bool refusing = false;

// Waits until the socket is ready or the time is up.
bool ready(int sock, short events, std::chrono::milliseconds wait) {
  pollfd p{sock, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::chrono::milliseconds from(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) +
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec));
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  ip = text;
}

std::string refusal(int status, const char* reason, const char* text) {
  std::string body = std::string("{\"error\":\"") + text + "\"}";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

bool named(std::string_view line, std::string_view name, std::string_view& value) {
  std::size_t colon = line.find(':');
  if (colon != name.size() || ::strncasecmp(line.data(), name.data(), name.size()) != 0) return false;
  value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
    value.remove_suffix(1);
  return true;
}

}  // namespace

// One connection: the socket as httplib's stream, reading through a buffer
// that first gives back the head read here.
struct GuardedServer::Connection final : httplib::Stream {
  Connection(int s, std::chrono::milliseconds read, std::chrono::milliseconds write)
      : sock(s), read_wait(read), write_wait(write) {}

  int sock;
  std::chrono::milliseconds read_wait, write_wait;
  std::string buffer;
  std::size_t at = 0;  // buffer[at..] is not read yet
  // Under the server's mutex:
  bool waiting = false;     // for a request's head
  bool shown_token = false; // on some request of this connection
  bool dropped = false;

  bool is_readable() const override { return at < buffer.size() || ready(sock, POLLIN, read_wait); }
  bool is_writable() const override { return ready(sock, POLLOUT, write_wait); }
  ssize_t read(char* ptr, size_t size) override {
    if (at == buffer.size() && !fill(read_wait)) return -1;
    std::size_t n = std::min(size, buffer.size() - at);
    std::memcpy(ptr, buffer.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return ::send(sock, ptr, size, MSG_NOSIGNAL);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock, false, ip, port); }
  socket_t socket() const override { return sock; }

  // Appends what the socket has within `wait`; false at its end or on time.
  bool fill(std::chrono::milliseconds wait) {
    if (at > 0) {
      buffer.erase(0, at);
      at = 0;
    }
    if (!ready(sock, POLLIN, wait)) return false;
    char chunk[4096];
    ssize_t n = ::recv(sock, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  enum class Head { complete, gone, too_large };
  // Reads until the unread bytes hold a whole head, refusing one over the
  // limits as soon as it is known to be.
  Head read_head(const ConnectionLimits& limits, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      // Blank lines between requests are skipped.
      while (at < buffer.size() && (buffer[at] == '\r' || buffer[at] == '\n')) ++at;
      std::string_view unread(buffer.data() + at, buffer.size() - at);
      std::size_t end = unread.find("\n\r\n");
      std::size_t bare = unread.find("\n\n");
      end = std::min(end == unread.npos ? unread.npos : end + 3, bare == unread.npos ? unread.npos : bare + 2);
      std::string_view head = end == unread.npos ? unread : unread.substr(0, end);
      std::size_t lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
      // The request line and the blank line are no header fields.
      std::size_t fields = lines >= 2 && end != unread.npos ? lines - 2 : lines > 0 ? lines - 1 : 0;
      if (head.size() > limits.max_head_bytes || fields > limits.max_header_lines) return Head::too_large;
      if (end != unread.npos) return Head::complete;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !fill(left)) return Head::gone;
    }
  }

  // The head's header fields that decide before httplib reads on.
  void inspect(bool& chunked, std::string& authorization) const {
    std::string_view unread(buffer.data() + at, buffer.size() - at);
    std::size_t line_start = unread.find('\n');
    while (line_start != unread.npos) {
      ++line_start;
      std::size_t line_end = unread.find('\n', line_start);
      std::string_view line = unread.substr(line_start, line_end == unread.npos ? unread.npos : line_end - line_start);
      if (line.empty() || line == "\r") break;
      std::string_view value;
      if (named(line, "Transfer-Encoding", value)) chunked = true;
      if (named(line, "Authorization", value)) authorization = value;
      line_start = line_end;
    }
  }

  // Answers and hangs up; what the client already sent is read away first,
  // so that the close does not reset the connection before the answer is read.
  void refuse(const std::string& answer) {
    std::string_view rest = answer;
    while (!rest.empty()) {
      ssize_t n = write(rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(sock, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 256 && ::recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
  }
};

// httplib's worker pool: it tells the server when every worker is taken, so
// that room is made, and holds only so many connections waiting.
struct GuardedServer::Workers : httplib::TaskQueue {
  explicit Workers(GuardedServer& server) : server_(server) {
    for (std::size_t i = 0; i < server.limits().workers; ++i) threads_.emplace_back([this] { work(); });
  }

  void enqueue(std::function<void()> job) override {
    std::function<void()> refused;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() > server_.limits().max_waiting) {
        refused = std::move(jobs_.back());
        jobs_.pop_back();
      }
      make_room_locked();
    }
    if (refused) {
      refusing = true;
      refused();
      refusing = false;
      return;
    }
    cv_.notify_one();
  }

  // Makes room for the connections that wait for a worker, if any do.
  void make_room() {
    std::lock_guard lock(mutex_);
    make_room_locked();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    server_.drop_waiting();
    for (auto& t : threads_) t.join();
  }

  // A worker that is not running a job counts as free, also before its
  // thread first reaches its wait: when a burst comes in as the server
  // starts, the connections it brings are not behind busy workers.
  void make_room_locked() {
    const std::size_t free = server_.limits().workers - busy_;
    if (jobs_.size() > free) server_.make_room(jobs_.size() - free);
  }

  void work() {
    for (bool ran = false;; ran = true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        if (ran) --busy_;
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
      }
      job();
    }
  }

  GuardedServer& server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t busy_ = 0;  // workers running a job
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

GuardedServer::GuardedServer(ConnectionLimits limits, std::function<bool(std::string_view)> authorised)
    : limits_(limits), authorised_(std::move(authorised)) {
  new_task_queue = [this] {
    auto* workers = new Workers(*this);
    workers_ = workers;
    return workers;
  };
}

GuardedServer::~GuardedServer() = default;

void GuardedServer::make_room(std::size_t behind) {
  std::lock_guard lock(mutex_);
  // Those dropped already free their workers soon.
  auto leaving = static_cast<std::size_t>(
      std::count_if(open_.begin(), open_.end(), [](const Connection* c) { return c->dropped; }));
  auto drop = [&](bool tokenless) {
    for (Connection* c : open_) {
      if (leaving >= behind) return;
      if (c->waiting && !c->dropped && (!tokenless || !c->shown_token)) {
        c->dropped = true;
        ++leaving;
        // Wakes its worker, which then closes it.
        ::shutdown(c->sock, SHUT_RDWR);
      }
    }
  };
  drop(true);
  drop(false);
}

void GuardedServer::drop_waiting() {
  std::lock_guard lock(mutex_);
  for (Connection* c : open_)
    if (c->waiting && !c->dropped) {
      c->dropped = true;
      ::shutdown(c->sock, SHUT_RDWR);
    }
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  if (refusing) {
    ::close(sock);
    return false;
  }
  Connection c(sock, from(read_timeout_sec_, read_timeout_usec_), from(write_timeout_sec_, write_timeout_usec_));
  std::list<Connection*>::iterator self;
  {
    std::lock_guard lock(mutex_);
    self = open_.insert(open_.end(), &c);
  }
  bool ret = false;
  const auto keep_alive = std::min<std::chrono::milliseconds>(from(keep_alive_timeout_sec_, 0), limits_.head_time);
  for (std::size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
    {
      std::lock_guard lock(mutex_);
      if (c.dropped) break;
      c.waiting = true;
    }
    // A connection that starts to wait while others wait for a worker makes
    // room for them, so that a queue never stalls behind idle connections
    // (this one goes too, when it is the oldest).
    workers_->make_room();
    auto head = c.read_head(limits_, count == keep_alive_max_count_ ? limits_.head_time : keep_alive);
    bool chunked = false;
    std::string authorization;
    if (head == Connection::Head::complete) c.inspect(chunked, authorization);
    const bool shown = head == Connection::Head::complete && authorised_(authorization);
    {
      std::lock_guard lock(mutex_);
      c.waiting = false;
      if (shown) c.shown_token = true;
      if (c.dropped) break;
    }
    if (head == Connection::Head::too_large) {
      c.refuse(refusal(431, "Request Header Fields Too Large", "the request head is too large"));
      break;
    }
    if (head != Connection::Head::complete) break;
    if (chunked) {
      // Every client of this server sends a Content-Length, which is checked
      // against the payload limit before a byte of the body is read.
      c.refuse(refusal(411, "Length Required", "a request body needs a Content-Length"));
      break;
    }
    bool closed = false;
    ret = process_request(c, count == 1, closed, nullptr);
    if (!ret || closed) break;
  }
  {
    std::lock_guard lock(mutex_);
    open_.erase(self);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace halvane::http
