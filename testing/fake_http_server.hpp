#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients.
//
//   halvane::testing::FakeHttpServer server;             // listens on a random port
//   server.on("POST", "/v1/chat", Reply::stream({"data: a\n\n", "data: b\n\n"},
//                                               std::chrono::milliseconds(20),
//                                               "text/event-stream"));
//   ... point the client at server.url() + "/v1/chat" ...
//   auto seen = server.wait_for_requests(1);             // what the client sent
//   EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
//
// Routes: `on(method, path, ...)` answers requests of that method whose path
// (without the query) equals `path`; a `path` holding '?' must equal the whole
// request target instead, and such exact routes win. A later `on` for the same
// route replaces the earlier one. Unrouted requests get 404 with the body
// "no route for <METHOD> <target>". Every request is logged before it is
// answered, routed or not.
//
// A Reply is sent in this order: unless `hold_head` is set, the status line
// and headers; then each chunk after its delay; then its `ending`:
//   complete  the body ends normally;
//   stall     nothing more is sent and the connection stays open until the
//             server stops;
//   close     the connection is cut without finishing the body.
// `hold_head` holds the connection without sending a single byte until the
// server stops. Bodies go out with chunked transfer encoding unless `chunked`
// is false; then a Content-Length is declared, counting the chunks' bytes, plus
// one byte when the reply ends in a stall or a close so the body is visibly
// incomplete.
//
// The server never reuses a connection ("Connection: close" on every reply),
// so a stopped server has no idle connections to wait for. Stopping (or the
// destructor) releases every stall and delay at once. All members are
// thread-safe. Writing to a connection the client has closed counts as a
// client disconnect (see wait_for_disconnects); SIGPIPE is ignored in the
// process so that such writes fail instead of killing it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;    // without the query
  HeaderList headers;  // names as the client spelled them, ordered by name
  std::string body;

  // The first value of the header `name` (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct Chunk {
  std::chrono::milliseconds delay{0};  // waited before the data goes out
  std::string data;
};

enum class Ending { complete, stall, close };

struct Reply {
  int status = 200;
  HeaderList headers;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<Chunk> chunks;
  Ending ending = Ending::complete;
  bool chunked = true;
  bool hold_head = false;

  // One body sent whole with a Content-Length.
  static Reply text(int status, std::string body,
                    std::string content_type = "text/plain; charset=utf-8");
  static Reply json(int status, std::string body);
  // Pieces sent one by one, `gap` before each, with chunked encoding.
  static Reply stream(std::vector<std::string> pieces, std::chrono::milliseconds gap,
                      std::string content_type);
  static Reply redirect(int status, std::string location);
  // Never answers: holds the connection until the server stops.
  static Reply silence();

  // Builder-style tweaks: Reply::text(200, "x").with_header("X-A", "1").
  Reply with_header(std::string name, std::string value) &&;
  Reply ending_with(Ending e) &&;
};

// Files of a server certificate and its key (PEM) for an HTTPS server.
struct TlsFiles {
  std::string certificate;
  std::string private_key;
};

class FakeHttpServer {
 public:
  using Script = std::function<Reply(const RecordedRequest&)>;

  FakeHttpServer();                       // plain HTTP
  explicit FakeHttpServer(TlsFiles tls);  // HTTPS with that certificate
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" (or https), without a trailing slash.
  std::string url() const;

  void on(std::string method, std::string path, Reply reply);
  // The script runs on the server's thread for each request of the route.
  void on(std::string method, std::string path, Script script);

  // A copy of the log so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Waits until at least n requests have arrived and returns the log; throws
  // halvane::Error when the time runs out first.
  std::vector<RecordedRequest> wait_for_requests(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Body bytes written to clients so far, over all replies.
  std::size_t bytes_sent() const;

  // Replies whose body could not be written because the client had gone away.
  std::size_t disconnects() const;
  // Waits until at least n such disconnects were seen; throws halvane::Error
  // when the time runs out first. Only a reply that is still sending notices
  // the client leaving, so use timed chunks rather than a stall for this.
  void wait_for_disconnects(std::size_t n,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Releases stalls, closes connections and joins the server's threads.
  // Idempotent; the destructor calls it.
  void stop();

  struct State;

 private:
  void start();
  std::shared_ptr<State> state_;
};

// The address of a server that has stopped: a loopback port nothing
// listens on, for the "cannot connect" paths.
inline std::string closed_port_url() {
  FakeHttpServer gone;
  std::string url = gone.url();
  gone.stop();
  return url;
}

// For a short limit that the healthy part of an exchange (the head, the first
// piece) must beat on curl's own clock, which a loaded machine can make it
// miss: attempt(limit) runs at 300 ms, then at each longer limit in turn
// until reached(result) holds. Gives the last result.
template <class Attempt, class Reached>
auto with_growing_limit(Attempt attempt, Reached reached) {
  using namespace std::chrono_literals;
  auto result = attempt(300ms);
  for (auto limit : {1000ms, 3000ms, 10000ms}) {
    if (reached(result)) break;
    result = attempt(limit);
  }
  return result;
}

}  // namespace halvane::testing
