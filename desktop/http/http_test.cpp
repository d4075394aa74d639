/*
 * Runs the server on a loopback port and talks to it as a web client would, with plain requests
 * and streamed turns. HttpFixture joins the server to the shell state it serves, so a test can act
 * through a route and then check the outcome in the state, the store or the workspace. Model
 * replies come from a FakeHttpServer or a held provider. Streamed turns go through
 * HttpFixture::stream, which collects parsed events until the reply ends or the test hangs up.
 */
#include "engine/inner.hpp"
#include "desktop/http/server.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "providers/registry.hpp"
#include "runtime/oneshot.hpp"
#include "store/keychain.hpp"
#include "store/store.hpp"
#include "testing/desktop/test_shell.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_openai.hpp"
#include "testing/held_provider.hpp"
#include "testing/until.hpp"

namespace halvane::http {
namespace {

using nlohmann::json;
using engine::ops::EventSender;
using types::ChatEvent;

// A shell with a running server in front of it. The ShellFixture base is built first, so `state`
// exists when the server is given it, and the server is destroyed before that base.
class HttpFixture : public shell::test::ShellFixture {
 public:
  std::unique_ptr<Server> server;
  std::string auth;

  explicit HttpFixture(const std::string& providers_json = "[]") : ShellFixture(providers_json) {
    ServerOptions options;
    options.token = "secret-token";
    server = std::make_unique<Server>(state, options);
    server->start();
    auth = "Bearer secret-token";
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server->port());
    // This limits each wait for more bytes, not the whole reply, so a long stream may run on while
    // a silent one is given up after a minute.
    c.set_read_timeout(std::chrono::seconds(60));
    return c;
  }
  httplib::Headers headers() const { return {{"Authorization", auth}}; }

  // The "data: " events of one streamed POST, each parsed.
  std::vector<json> stream(const std::string& path, const json& body,
                           std::function<bool(const json&)> on_event = {}) const {
    auto c = client();
    std::vector<json> events;
    std::string buffer;
    httplib::Request req;
    req.method = "POST";
    req.path = path;
    req.headers = headers();
    req.body = body.dump();
    req.set_header("Content-Type", "application/json");
    // Network chunks end anywhere, so bytes are kept in `buffer` until a newline completes a line:
    // `data: {"a"` followed by `:1}` and a newline gives one event. A last line without its
    // newline is not parsed.
    req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
      buffer.append(data, n);
      for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        // Blank lines between events lack the prefix and are passed over, and so is a JSON error
        // body, which leaves the list empty. The prefix is six characters long, hence substr(6).
        if (line.rfind("data: ", 0) != 0) continue;
        events.push_back(json::parse(line.substr(6)));
        // Returning false makes httplib abandon the request and close the connection. The event
        // that led to it is already in the list, while later ones in the same chunk are not
        // parsed.
        if (on_event && !on_event(events.back())) return false;
      }
      return true;
    };
    httplib::Response res;
    httplib::Error err;
    // The result is left unread because a receiver that stops early makes send report a failure;
    // callers judge by the events.
    c.send(req, res, err);
    return events;
  }
};

TEST(HttpServer, RefusesWithoutTokenOrFromAnotherHostOrOrigin) {
  HttpFixture f;
  auto c = f.client();
  std::string port = std::to_string(f.server->port());
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{{"Authorization", "Bearer wrong-token!"}}, 401},
      {{{"Authorization", "secret-token"}}, 401},
      {{{"Authorization", f.auth}, {"Host", "evil.example:" + port}}, 421},
      {{{"Authorization", f.auth}, {"Host", "127.0.0.1:1"}}, 421},
      {{{"Authorization", f.auth}, {"Origin", "http://evil.example"}}, 403},
      {{{"Authorization", f.auth}, {"Origin", "http://127.0.0.1:" + port + ".evil.example"}}, 403},
      {{{"Authorization", f.auth}, {"Origin", "null"}}, 403},
      {{{"Authorization", f.auth}, {"Origin", "http://localhost:" + port}}, 200},
      {{{"Authorization", f.auth}, {"Host", "localhost:" + port}}, 200},
      {{{"Authorization", f.auth}}, 200},
  };
  for (const auto& k : cases) {
    auto res = c.Get("/api/chats", k.headers);
    // A failed connection gives an empty result, which must not be dereferenced below.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    if (k.status != 200) {
      EXPECT_TRUE(json::parse(res->body).contains("error"));
    }
  }
  EXPECT_EQ(f.ok("chats").size(), 0u);
}

TEST(HttpServer, RoutesAnswerAsTheirCommands) {
  HttpFixture f;
  auto c = f.client();
  auto created = c.Post("/api/chats", f.headers(), "{}", "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200);
  std::string id = json::parse(created->body)["id"];
  EXPECT_EQ(id[0], 'c');
  auto renamed = c.Patch("/api/chats/" + id, f.headers(), R"({"title":"Plans"})", "application/json");
  // A command with nothing to return answers 204 and an empty body, where one with a result
  // answers 200 and JSON.
  EXPECT_EQ(renamed->status, 204);
  EXPECT_EQ(renamed->body, "");
  auto chats = json::parse(c.Get("/api/chats", f.headers())->body);
  EXPECT_EQ(chats[0]["title"], "Plans");
  auto unknown = c.Post("/api/chats", f.headers(), R"({"agent_id":"ghost"})", "application/json");
  // A command that was understood but failed gives 500 with its message. The three requests after
  // this one give 400, as their bodies cannot be taken as arguments in the first place.
  EXPECT_EQ(unknown->status, 500);
  EXPECT_EQ(json::parse(unknown->body)["error"], "unknown agent ghost");
  auto bad = c.Put("/api/chats/" + id + "/approval", f.headers(), R"({"mode":"never"})", "application/json");
  EXPECT_EQ(bad->status, 400);
  auto not_json = c.Put("/api/settings", f.headers(), "{", "application/json");
  EXPECT_EQ(not_json->status, 400);
  // A thousand arrays inside each other are well-formed JSON, so this 400 is not for a syntax
  // error as the one before it is.
  auto deep = c.Put("/api/settings", f.headers(), std::string(1000, '[') + std::string(1000, ']'), "application/json");
  EXPECT_EQ(deep->status, 400);
  auto nowhere = c.Get("/api/nothing", f.headers());
  EXPECT_EQ(nowhere->status, 404);
  auto meta = json::parse(c.Get("/api/meta", f.headers())->body);
  EXPECT_TRUE(meta.contains("search_chain"));
  auto routines = c.Get("/api/routines?agent=default", f.headers());
  EXPECT_EQ(routines->body, "[]");
}

TEST(HttpServer, WorkspaceFileIsServedAsItsBytes) {
  HttpFixture f;
  f.call("workspace_file", {{"agentId", "default"}, {"path", "."}});  // fails, but creates the folder
  // The length is given because the bytes hold a zero: without it the string would end after four
  // of the ten.
  std::string bytes("PK\x03\x04\0\xff raw", 10);
  // canonical() fails on a path that does not exist, which is why the folder has to be made first.
  // The stream below is a temporary in its own block, so the file is flushed and closed before it
  // is requested.
  auto folder =
      std::filesystem::canonical(f.state->engine.workspace_of(types::Agent::deserialize(f.ok("agents")[0])));
  { std::ofstream(folder / "report.docx", std::ios::binary) << bytes; }
  auto c = f.client();
  auto res = c.Get("/api/agents/default/file?path=report.docx", f.headers());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, bytes);
  // The encoded slash is decoded as part of the query value, so the command is asked for
  // "../secret". The message checked below shows that the place of the path was refused, not that
  // a file was missing.
  auto outside = c.Get("/api/agents/default/file?path=..%2Fsecret", f.headers());
  EXPECT_EQ(outside->status, 500);
  EXPECT_NE(json::parse(outside->body)["error"].get<std::string>().find("is outside this agent's workspace"),
            std::string::npos);
}

TEST(HttpServer, RepliesGoOutUncompressedWhateverTheClientOffers) {
  HttpFixture f;
  auto c = f.client();
  // Keeps httplib from unpacking the body by itself, so the parse at the end works on the bytes as
  // they were sent.
  c.set_decompress(false);
  httplib::Headers h = f.headers();
  h.emplace("Accept-Encoding", "br, gzip, deflate");
  auto res = c.Get("/api/agents", h);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(json::parse(res->body)[0]["id"], "default");
}

TEST(HttpServer, StreamsEventsAsTheyAreSent) {
  namespace openai = halvane::testing::openai;
  halvane::testing::FakeHttpServer peer;
  peer.on("GET", "/models", openai::model_list({"m1"}));
  std::vector<std::string> chunks;
  // 600 deltas are more than the 512 lines an EventPipe holds, so the stream cannot lie in the
  // queue as a whole and has to be drained while it is written.
  for (int i = 0; i < 600; ++i) chunks.push_back(openai::content(std::to_string(i)));
  chunks.push_back(openai::usage(3, 4));
  chunks.push_back(openai::done());
  peer.on("POST", "/chat/completions", openai::stream(chunks, 5));
  HttpFixture f(engine::test::openai_connection(peer.url()));
  std::string chat = f.ok("new_chat").get<std::string>();
  auto events = f.stream("/api/chats/" + chat + "/send",
                         {{"content", "hi"}, {"images", json::array()}, {"files", {{{"name", "a.txt"}, {"data", "eA=="}}}},
                          {"pinned", nullptr}});
  // One routed event, 600 deltas and one done event. The usage chunk adds no event of its own: its
  // 3 and 4 come back as the token counts in the last one.
  ASSERT_EQ(events.size(), 602u);
  EXPECT_EQ(events.front()["type"], "routed");
  // The routed event takes index 0, so delta i is found at i + 1, which also checks that the order
  // was kept.
  for (int i = 0; i < 600; ++i) EXPECT_EQ(events[i + 1], (json{{"type", "delta"}, {"text", std::to_string(i)}}));
  EXPECT_EQ(events.back(), (json{{"type", "done"}, {"input_tokens", 3}, {"output_tokens", 4}}));
  // The model read the message with the attachment's text appended.
  auto sent = peer.requests();
  ASSERT_FALSE(sent.empty());
  std::string asked = json::parse(sent.back().body)["messages"].back()["content"];
  // Searching backwards from position 0 can only match at the very start, so this tests a prefix.
  EXPECT_EQ(asked.rfind("hi", 0), 0u);
  EXPECT_NE(asked.find("a.txt"), std::string::npos);
  auto folder = f.state->engine.workspace_of(types::Agent::deserialize(f.ok("agents")[0]));
  EXPECT_TRUE(std::filesystem::exists(folder / "uploads" / "a.txt"));
}

TEST(HttpServer, HangingUpCancelsTheTurn) {
  HttpFixture f;
  // A model that answers only when the test says so.
  auto held = std::make_shared<halvane::testing::HeldProvider>("held", std::vector<std::string>{"m1"});
  // Puts a registry holding just this provider in place of the engine's own, under the registry's
  // write lock, so the turn has no other model to go to.
  halvane::testing::run([e = f.state->engine, held]() -> asio::awaitable<void> {
    auto registry = co_await e.inner().registry.write();
    *registry = std::make_shared<const providers::Registry>(std::vector<providers::ProviderPtr>{held});
  });
  std::string chat = f.ok("new_chat").get<std::string>();
  // Refusing the first event closes the connection while the provider still holds back its answer,
  // so the turn is cut off in the middle of its model call.
  auto events = f.stream("/api/chats/" + chat + "/send",
                         {{"content", "go"}, {"images", json::array()}, {"files", json::array()}, {"pinned", nullptr}},
                         [](const json&) { return false; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "routed");
  // The turn is gone with its model call, and nothing of it is left filed.
  EXPECT_TRUE(held->wait_idle());
  // The server clears the stream away on its own threads after the client has left, so the test
  // polls for it, taking the mutex that guards `streams` for each look.
  halvane::testing::run([s = f.state]() {
    return halvane::testing::until([s] {
      std::lock_guard lock(s->streams_mutex);
      return s->streams.empty();
    });
  });
}

TEST(HttpServer, AnIdHoldingASlashIsOneSegment) {
  HttpFixture f;
  // The engine's own test starts the plugin of that very id: its command
  // is missing, so the start fails naming it, where a wrong id would give
  // "plugin not found or switched off".
  auto c = f.client();
  // Sends paths just as they are written here, so the only encoding of an id is the one made in
  // the loop.
  c.set_url_encode(false);
  // A slash, a space, a percent sign and a two-byte UTF-8 letter. "x%y" travels as "x%25y" and has
  // to be decoded exactly once, since a second pass would meet a stray percent sign.
  const std::vector<std::string> ids = {"team/tools", "a b", "x%y", "caf\xc3\xa9"};
  for (const std::string& id : ids) {
    // The command ends in the id's length in bytes, 10, 3, 3 and 5, and the error is searched for
    // that path. The two equal lengths cannot be confused, because each round removes its plugin
    // and checks that none is left.
    auto saved = c.Post("/api/plugins", f.headers(), json{{"id", id}, {"name", "N"}, {"command", "/nonexistent/" + std::to_string(id.size())}}.dump(),
                        "application/json");
    ASSERT_EQ(saved->status, 200);
    // As the web UI sends it: encodeURIComponent.
    std::string encoded = httplib::detail::encode_query_param(id);
    auto listed = c.Post("/api/plugins/" + encoded + "/test", f.headers(), "", "application/json");
    EXPECT_NE(listed->status, 200) << id;
    EXPECT_NE(json::parse(listed->body)["error"].get<std::string>().find("/nonexistent/" + std::to_string(id.size())),
              std::string::npos)
        << id << ": " << listed->body;
    auto removed = c.Delete("/api/plugins/" + encoded, f.headers());
    EXPECT_EQ(removed->status, 204) << id;
    EXPECT_EQ(f.ok("plugins").size(), 0u) << id;
  }
  // Unencoded, the slash splits the path and no route takes it.
  EXPECT_EQ(c.Delete("/api/plugins/team/tools", f.headers())->status, 404);
}

// Against the session's real Secret Service (scripts/test runs the suite in
// a D-Bus session with an unlocked keyring), under a service of this test's
// own.
TEST(HttpServer, SecretsSavedThroughRoutesGoToTheKeyringAndNeverComeBack) {
  // Skips before the fixture is built, so without a session bus neither a server nor a keyring
  // entry is made.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under scripts/test)";
  HttpFixture f;
  // The process id in the service name keeps runs at the same time from touching each other's
  // entries.
  auto keyring = std::make_shared<keychain::Keychain>("halvane-test-" + std::to_string(::getpid()) + "-http");
  auto data = f.dir / "keyring-data";
  std::filesystem::create_directories(data);
  store::Store::open(data / "router.db").put_text("providers", "[]");
  auto options = f.options();
  // The server works on the same state object, so replacing its engine here, before the first
  // request, puts the new keyring behind the routes as well.
  f.state->engine = halvane::testing::run(
      [data, keyring, options]() { return engine::Engine::open(data, std::nullopt, keyring, options); });

  auto c = f.client();
  const std::string search_key = "tvly-route-secret-1", plugin_value = "plugin-route-secret-2",
                    provider_key = "sk-route-secret-3";
  // The key is sent with a blank on either side and is expected in the keyring without them.
  EXPECT_EQ(c.Put("/api/search-key", f.headers(), json{{"provider", "tavily"}, {"key", " " + search_key + " "}}.dump(),
                  "application/json")
                ->status,
            204);
  auto plugin = c.Post("/api/plugins", f.headers(),
                       json{{"name", "Keyed"}, {"command", "c"}, {"env", {{"TOKEN", plugin_value}}}}.dump(),
                       "application/json");
  ASSERT_EQ(plugin->status, 200);
  // The answer keeps the variable's name, so a client can see that it exists, but gives its value
  // as empty.
  EXPECT_EQ(json::parse(plugin->body)["env"], (json{{"TOKEN", ""}}));
  auto provider = c.Post("/api/providers", f.headers(),
                         json{{"kind", "open_ai_compat"}, {"id", "keyed"}, {"label", "K"},
                              {"base_url", engine::test::nowhere}, {"api_key", provider_key}}
                             .dump(),
                         "application/json");
  ASSERT_EQ(provider->status, 204) << provider->body;

  // The three kinds of secret are filed differently: a search key under "search:" and the service,
  // a plugin's variables as one JSON object under "plugin:" and its id, a provider's key under the
  // bare id. The plugin was sent without an id and got "keyed" from its name.
  EXPECT_EQ(keyring->get("search:tavily"), search_key);
  EXPECT_EQ(keyring->get("plugin:keyed"), R"({"TOKEN":")" + plugin_value + R"("})");
  EXPECT_EQ(keyring->get("keyed"), provider_key);

  auto meta = c.Get("/api/meta", f.headers());
  EXPECT_EQ(json::parse(meta->body)["search_keys"], json::array({"tavily"}));
  std::string answers;
  for (const char* path : {"/api/meta", "/api/plugins", "/api/connections", "/api/settings"}) {
    auto res = c.Get(path, f.headers());
    ASSERT_EQ(res->status, 200) << path;
    answers += res->body;
  }
  // Reading the database file as raw bytes allows a search for the secrets without knowing which
  // table they might be in.
  std::ifstream db(data / "router.db", std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  for (const std::string& secret : {search_key, plugin_value, provider_key}) {
    EXPECT_EQ(answers.find(secret), std::string::npos) << secret;
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }

  EXPECT_EQ(c.Delete("/api/plugins/keyed", f.headers())->status, 204);
  EXPECT_EQ(c.Delete("/api/providers/keyed", f.headers())->status, 204);
  // A null key removes the stored one. Together with the two deletions above, this must leave none
  // of the test's three entries in the keyring.
  EXPECT_EQ(c.Put("/api/search-key", f.headers(), R"({"provider":"tavily","key":null})", "application/json")->status,
            204);
  for (const char* id : {"search:tavily", "plugin:keyed", "keyed"}) EXPECT_EQ(keyring->get(id), std::nullopt) << id;
}

TEST(HttpServer, AWholeTurnStreamsFromTheProvider) {
  namespace openai = halvane::testing::openai;
  halvane::testing::FakeHttpServer peer;
  peer.on("GET", "/models", openai::model_list({"m1"}));
  peer.on("POST", "/chat/completions",
          openai::stream({openai::content("Hel"), openai::content("lo"), openai::done()}, 5));
  // The connection is passed as stored JSON text, with the fake server's URL spliced in between
  // two raw string literals, since its address is known only now.
  HttpFixture f(R"([{"kind":"open_ai_compat","id":"oa","label":"OA","base_url":")" + peer.url() +
                R"(","api_key":null}])");
  std::string chat = f.ok("new_chat").get<std::string>();
  auto events = f.stream("/api/chats/" + chat + "/send",
                         {{"content", "say hello"}, {"images", json::array()}, {"files", json::array()}, {"pinned", nullptr}});
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0]["type"], "routed");
  EXPECT_EQ(events[0]["decision"]["chosen"]["provider_id"], "oa");
  // The deltas are joined before they are compared, so the check does not depend on how the text
  // is cut into events.
  std::string text;
  for (const auto& e : events)
    if (e["type"] == "delta") text += e["text"].get<std::string>();
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(events.back()["type"], "done");
  auto sent = peer.requests();
  ASSERT_FALSE(sent.empty());
}


// The application's own wiring: a turn with a tool call that waits for an
// approval given by another request, the reply as stored, and a re-run that
// takes its place.
TEST(HttpServer, AWholeTurnWithAnApprovalAndARerunThroughTheEngine) {
  namespace openai = halvane::testing::openai;
  halvane::testing::FakeHttpServer peer;
  peer.on("GET", "/models", openai::model_list({"m1", "m2"}));
  // The handler captures this by value, so the shared pointer lets its copies count together. It
  // is atomic because requests are handled away from the test's thread.
  auto step = std::make_shared<std::atomic<int>>(0);
  // Plays both models. "m2" has one fixed reply for the re-run, while "m1" first asks for a tool
  // and on its next request gives the closing text.
  peer.on("POST", "/chat/completions", [step](const halvane::testing::RecordedRequest& r) {
    if (json::parse(r.body)["model"] == "m2")
      return openai::stream({openai::content("Again."), openai::done()}, 5);
    // The old value is compared, so only the first "m1" request sees 0 and gets the tool call.
    if ((*step)++ == 0)
      return openai::stream({openai::tool_fragment(0, "call_w", "write_file", R"({"path":"a.txt","content":"hi"})"),
                             openai::done()},
                            7);
    return openai::stream({openai::content("Wrote "), openai::content("a.txt."), openai::usage(9, 3), openai::done()},
                          5);
  });
  HttpFixture f(R"([{"kind":"open_ai_compat","id":"oa","label":"OA","base_url":")" + peer.url() +
                R"(","api_key":null}])");
  std::string chat = f.ok("new_chat").get<std::string>();
  const json pinned{{"provider_id", "oa"}, {"model", "m1"}};
  int approved = 0;
  std::string again_answered;
  // The callback runs while the stream is still open and the turn is waiting for the decision. The
  // approval therefore goes out through a second client, and the server has to handle it alongside
  // the stream.
  auto events = f.stream("/api/chats/" + chat + "/send",
                         {{"content", "write a.txt"}, {"images", json::array()}, {"files", json::array()},
                          {"pinned", pinned}},
                         [&](const json& e) {
                           if (e["type"] == "tool_approval") {
                             auto c = f.client();
                             approved = c.Post("/api/approvals/call_w", f.headers(), R"({"decision":"allow"})",
                                               "application/json")
                                            ->status;
                             // The same call is answered once more, now with a denial. It must get
                             // an error and leave the approval in force, as the tool's result
                             // further down shows.
                             again_answered = c.Post("/api/approvals/call_w", f.headers(), R"({"decision":"deny"})",
                                                     "application/json")
                                                  ->body;
                           }
                           return true;
                         });
  EXPECT_EQ(approved, 204);
  EXPECT_EQ(json::parse(again_answered)["error"], "this approval is no longer pending");
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e["type"]);
  // The turn asks the model twice, before and after the tool, yet the client sees one routed and
  // one done event around the whole of it.
  EXPECT_EQ(types, (std::vector<std::string>{"routed", "tool_call", "tool_approval", "tool_result", "delta", "delta",
                                             "done"}));
  EXPECT_EQ(events[0]["decision"]["chosen"], pinned);
  EXPECT_EQ(events[3]["is_error"], false);
  EXPECT_EQ(events.back(), (json{{"type", "done"}, {"input_tokens", 9}, {"output_tokens", 3}}));

  auto c = f.client();
  auto messages = json::parse(c.Get("/api/chats/" + chat + "/messages", f.headers())->body);
  // The user's message and one reply: the tool call does not become a message of its own.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["content"], "Wrote a.txt.");
  EXPECT_EQ(messages[1]["model"], "oa/m1");
  ASSERT_EQ(messages[1]["steps"].size(), 2u);
  std::ifstream written(f.state->engine.workspace_of(types::Agent::default_agent()) / "a.txt");
  // The file in the workspace shows that the approved call really ran with the arguments the model
  // gave.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "hi");
  auto titled = json::parse(c.Get("/api/chats", f.headers())->body);
  EXPECT_EQ(titled[0]["title"], "write a.txt");

  auto again = f.stream("/api/chats/" + chat + "/rerun", {{"model", {{"provider_id", "oa"}, {"model", "m2"}}}});
  // One routed event, one delta and one done event, as "m2" asks for no tool.
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[1], (json{{"type", "delta"}, {"text", "Again."}}));
  messages = json::parse(c.Get("/api/chats/" + chat + "/messages", f.headers())->body);
  // Still two messages, so the new reply replaced the old one and was not added after it.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["content"], "Again.");
  EXPECT_EQ(messages[1]["model"], "oa/m2");
}

}  // namespace
}  // namespace halvane::http
