// The HTTP twin's bounds, played byte for byte by clients on loopback: the
// request head, chunked bodies, what one body may parse into, and
// connections that never send a request.
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "desktop/http/server.hpp"
#include "testing/desktop/test_shell.hpp"
#include "testing/loopback_client.hpp"

namespace halvane::http {
namespace {

using nlohmann::json;
using testing::LoopbackClient;

class Limits : public shell::test::ShellFixture {
 public:
  std::unique_ptr<Server> server;

  void serve(ConnectionLimits limits = {}) {
    ServerOptions options;
    options.token = "secret-token";
    options.limits = limits;
    server = std::make_unique<Server>(state, options);
    server->start();
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(std::chrono::seconds(60));
    return c;
  }
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string fields(int count, std::size_t value_size) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-Field-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  return out;
}

// A head over the bounds is refused as soon as it is known to be, before
// its end, with or without the token; one within them is served.
TEST(HttpLimits, TheRequestHeadIsBoundedBeforeTheTokenIsChecked) {
  Limits f;
  f.serve();
  const std::string token = "Authorization: Bearer secret-token\r\n";
  struct Case {
    std::string head;  // sent without closing the sending side
    std::string status;
  };
  const Case cases[] = {
      {"GET /api/chats HTTP/1.1\r\n" + f.host() + fields(100, 10), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /api/chats HTTP/1.1\r\n" + f.host() + token + fields(99, 10), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /api/chats HTTP/1.1\r\n" + f.host() + fields(20, 4000), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /api/chats HTTP/1.1\r\n" + f.host() + token + fields(98, 10) + "\r\n", "HTTP/1.1 200 OK"},
      {"GET /api/chats HTTP/1.1\r\n" + f.host() + fields(98, 10) + "\r\n", "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    LoopbackClient client(f.server->port());
    ASSERT_TRUE(client.connected());
    client.send(c.head);
    // No end of the head: the answer must come without it (a 200 has its
    // blank line and keeps the connection, so it is asked to close).
    if (c.status.find("200") != std::string::npos || c.status.find("401") != std::string::npos) client.finish_sending();
    std::string answer = client.receive_all();
    EXPECT_EQ(status_line(answer), c.status) << c.head.size();
    if (c.status.find("431") != std::string::npos) {
      EXPECT_NE(answer.find("{\"error\":\"the request head is too large\"}"), std::string::npos);
    }
  }
}

// A chunked body is refused before any of it is read; a declared length
// over the limit gets 413 the same way.
TEST(HttpLimits, ChunkedBodiesAreRefusedAndLengthsAreChecked) {
  Limits f;
  f.serve();
  const std::string token = "Authorization: Bearer secret-token\r\n";
  LoopbackClient chunked(f.server->port());
  chunked.send("POST /api/chats HTTP/1.1\r\n" + f.host() + token + "Transfer-Encoding: chunked\r\n\r\n");
  std::string answer = chunked.receive_all();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 411 Length Required");
  EXPECT_NE(answer.find("a request body needs a Content-Length"), std::string::npos);

  LoopbackClient long_one(f.server->port());
  long_one.send("POST /api/chats HTTP/1.1\r\n" + f.host() + token + "Content-Length: " +
                std::to_string(payload_limit + 1) + "\r\n\r\n");
  long_one.finish_sending();
  EXPECT_EQ(status_line(long_one.receive_all()), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(f.ok("chats").size(), 0u);
}

// What a body may parse into is bounded by its number of values, not only
// its bytes; a large value itself is fine.
TEST(HttpLimits, ABodyOfTooManyValuesIsRefusedBeforeItIsBuilt) {
  Limits f;
  f.serve();
  auto c = f.client();
  httplib::Headers auth{{"Authorization", "Bearer secret-token"}};
  std::string many = "[0";
  for (int i = 0; i < (1 << 18); ++i) many += ",0";
  many += "]";
  auto refused = c.Put("/api/settings", auth, many, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(json::parse(refused->body)["error"], "the request body holds more than 262144 values");
  auto created = c.Post("/api/chats", auth, "{}", "application/json");
  ASSERT_TRUE(created);
  std::string id = json::parse(created->body)["id"];
  auto large = c.Patch("/api/chats/" + id, auth, json{{"title", std::string(8 << 20, 'a')}}.dump(), "application/json");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 204) << large->body;
}

// Connections that never send a request cannot hold the workers: with two
// workers and idle connections that would each wait five minutes for a
// head, an API request is still answered, and idle ones were dropped.
TEST(HttpLimits, IdleConnectionsWithoutTheTokenMakeRoomForRequests) {
  Limits f;
  ConnectionLimits limits;
  limits.workers = 2;
  limits.max_waiting = 16;
  limits.head_time = std::chrono::minutes(5);
  f.serve(limits);
  std::vector<std::unique_ptr<LoopbackClient>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<LoopbackClient>(f.server->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  auto c = f.client();
  auto res = c.Get("/api/chats", {{"Authorization", "Bearer secret-token"}});
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // All six were taken by a worker before the request was, and at most one
  // can still hold one: the others were dropped, and see their end.
  std::vector<pollfd> watch;
  for (const auto& client : idle) watch.push_back(pollfd{client->fd(), POLLIN, 0});
  for (int ended = 0; ended < 5;) {
    // The minute only keeps a broken server from hanging the test.
    ASSERT_GT(::poll(watch.data(), watch.size(), 60000), 0) << ended << " ended";
    for (auto& w : watch)
      if (w.fd >= 0 && (w.revents & (POLLIN | POLLHUP))) {
        w.fd = -1;
        ++ended;
      }
  }
  f.server->stop();  // and the rest are woken to close
}

}  // namespace
}  // namespace halvane::http
