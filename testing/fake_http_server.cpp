#include "testing/fake_http_server.hpp"

#include <httplib.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "util/error.hpp"

namespace halvane::testing {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.chunked = false;
  if (!body.empty()) r.chunks.push_back({std::chrono::milliseconds(0), std::move(body)});
  return r;
}

Reply Reply::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Reply Reply::stream(std::vector<std::string> pieces, std::chrono::milliseconds gap,
                    std::string content_type) {
  Reply r;
  r.content_type = std::move(content_type);
  for (auto& p : pieces) r.chunks.push_back({gap, std::move(p)});
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r = text(status, "");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::silence() {
  Reply r;
  r.hold_head = true;
  return r;
}

Reply Reply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

Reply Reply::ending_with(Ending e) && {
  ending = e;
  return std::move(*this);
}

struct FakeHttpServer::State {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = -1;
  int listener = -1;
  std::string scheme = "http";

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  // A fixed reply is shared, not copied, so large bodies cost nothing per
  // request.
  struct Route {
    std::shared_ptr<const Reply> fixed;
    Script script;
  };
  std::map<std::pair<std::string, std::string>, Route> routes;  // (method, path)
  std::vector<RecordedRequest> log;
  std::size_t disconnects = 0;
  std::size_t bytes_sent = 0;

  // Sleeps for `d` unless the server stops first; true when it stopped.
  bool wait_unless_stopped(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, d, [&] { return stopping; });
  }
  void wait_until_stopped() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping; });
  }
  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  void note_disconnect() {
    std::lock_guard lock(mutex);
    if (stopping) return;
    ++disconnects;
    changed.notify_all();
  }

  std::optional<Route> find_route(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    if (auto it = routes.find({r.method, r.target}); it != routes.end()) return it->second;
    if (auto it = routes.find({r.method, r.path}); it != routes.end()) return it->second;
    return std::nullopt;
  }

  void handle(const httplib::Request& req, httplib::Response& res);
};

namespace {

// httplib files the peer's addresses among the request headers; they were
// never sent by the client.
bool is_synthetic_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// What one reply has sent so far; shared by the calls of its content provider.
struct Progress {
  std::shared_ptr<const Reply> reply;
  std::size_t next = 0;  // index of the next chunk
};

}  // namespace

void FakeHttpServer::State::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.path = req.target.substr(0, req.target.find('?'));
  for (const auto& [name, value] : req.headers) {
    if (!is_synthetic_header(name)) rec.headers.emplace_back(name, value);
  }
  rec.body = req.body;
  std::optional<Route> route = find_route(rec);
  {
    std::lock_guard lock(mutex);
    log.push_back(rec);
    changed.notify_all();
  }

  std::shared_ptr<const Reply> reply;
  if (!route) {
    reply = std::make_shared<const Reply>(
        Reply::text(404, "no route for " + rec.method + " " + rec.target));
  } else if (route->fixed) {
    reply = route->fixed;
  } else {
    reply = std::make_shared<const Reply>(route->script(rec));
  }
  if (reply->hold_head) {
    wait_until_stopped();
    res.status = 503;
    return;
  }
  res.status = reply->status;
  for (const auto& [name, value] : reply->headers) res.set_header(name, value);

  std::size_t total = 0;
  for (const auto& c : reply->chunks) total += c.data.size();
  const bool complete = reply->ending == Ending::complete;
  if (!reply->chunked && total == 0 && complete) {
    res.set_content("", reply->content_type);
    return;
  }

  auto progress = std::make_shared<Progress>();
  progress->reply = reply;
  // Sends the next chunk, or plays the ending once the chunks are out.
  // Returns false to cut the connection.
  auto send_next = [this, progress](httplib::DataSink& sink) -> bool {
    const Reply& r = *progress->reply;
    while (progress->next < r.chunks.size()) {
      const Chunk& c = r.chunks[progress->next++];
      if (c.delay.count() > 0 && wait_unless_stopped(c.delay)) return false;
      if (c.data.empty()) continue;
      if (!sink.write(c.data.data(), c.data.size())) {
        note_disconnect();
        return false;
      }
      std::lock_guard lock(mutex);
      bytes_sent += c.data.size();
      return true;
    }
    switch (r.ending) {
      case Ending::complete:
        if (r.chunked) sink.done();
        return true;
      case Ending::stall:
        wait_until_stopped();
        return false;
      case Ending::close:
        return false;
    }
    return false;
  };

  if (reply->chunked) {
    res.set_chunked_content_provider(
        reply->content_type,
        [send_next](std::size_t, httplib::DataSink& sink) { return send_next(sink); });
  } else {
    const std::size_t declared = total + (complete ? 0 : 1);
    res.set_content_provider(
        declared, reply->content_type,
        [send_next](std::size_t, std::size_t, httplib::DataSink& sink) {
          return send_next(sink);
        });
  }
}

FakeHttpServer::FakeHttpServer() : state_(std::make_shared<State>()) {
  state_->server = std::make_unique<httplib::Server>();
  start();
}

FakeHttpServer::FakeHttpServer(TlsFiles tls) : state_(std::make_shared<State>()) {
  auto server = std::make_unique<httplib::SSLServer>(tls.certificate.c_str(),
                                                     tls.private_key.c_str());
  if (!server->is_valid()) {
    throw Error("fake HTTPS server: cannot load " + tls.certificate + " and " +
                tls.private_key);
  }
  state_->server = std::move(server);
  state_->scheme = "https";
  start();
}

void FakeHttpServer::start() {
  // A write to a connection the client closed must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto& server = *state_->server;
  server.set_keep_alive_max_count(1);
  // Stalled replies each hold a worker; leave room for many at once.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  State* state = state_.get();
  auto handler = [state](const httplib::Request& req, httplib::Response& res) {
    state->handle(req, res);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  server.set_socket_options([state](int sock) {
    httplib::default_socket_options(sock);
    state->listener = sock;
  });
  state_->port = server.bind_to_any_port("127.0.0.1");
  if (state_->port <= 0) throw Error("fake HTTP server: cannot bind 127.0.0.1");
  // The library listens with room for 5 connections not yet accepted. A
  // test that has many turns reach this peer at once (a burst of streaming
  // chats) overflows that, and the kernel retries the dropped handshakes
  // seconds later, past the time a client gives its request (10 s for a
  // model list): the kernel's limit.
  if (state->listener < 0 || ::listen(state->listener, SOMAXCONN) != 0)
    throw Error("fake HTTP server: cannot listen");
  state_->thread = std::thread([state] { state->server->listen_after_bind(); });
  // httplib's stop() does nothing before the accept loop runs, so a server
  // stopped right after it started would never end.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    state_->changed.notify_all();
  }
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int FakeHttpServer::port() const { return state_->port; }

std::string FakeHttpServer::url() const {
  return state_->scheme + "://127.0.0.1:" + std::to_string(state_->port);
}

void FakeHttpServer::on(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{std::move(method), std::move(path)}] =
      State::Route{std::make_shared<const Reply>(std::move(reply)), nullptr};
}

void FakeHttpServer::on(std::string method, std::string path, Script script) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{std::move(method), std::move(path)}] = State::Route{nullptr, std::move(script)};
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<RecordedRequest> FakeHttpServer::wait_for_requests(
    std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->log.size() >= n; })) {
    throw Error("fake HTTP server: expected " + std::to_string(n) + " requests, saw " +
                std::to_string(state_->log.size()));
  }
  return state_->log;
}

std::size_t FakeHttpServer::bytes_sent() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes_sent;
}

std::size_t FakeHttpServer::disconnects() const {
  std::lock_guard lock(state_->mutex);
  return state_->disconnects;
}

void FakeHttpServer::wait_for_disconnects(std::size_t n,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout,
                                [&] { return state_->disconnects >= n; })) {
    throw Error("fake HTTP server: expected " + std::to_string(n) +
                " client disconnects, saw " + std::to_string(state_->disconnects));
  }
}

}  // namespace halvane::testing
