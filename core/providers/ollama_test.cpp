#include "providers/ollama.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "providers/ollama_wire.hpp"
#include "providers/openai_stream.hpp"
#include "runtime/runtime.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/provider_chat.hpp"
#include "util/error.hpp"
#include "util/json_text.hpp"

namespace halvane::providers {
namespace {

using testing::ChatResult;
using testing::chat;
using testing::hello;
using testing::run;

using namespace std::chrono_literals;
using testing::Ending;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::Reply;
namespace fake_ollama = testing::ollama;
using nlohmann::json;
using types::ChatEvent;
using types::Role;

// One runtime for the whole program: it outlives every fake server, so a
// transfer thread that is still handing over a last chunk when a test ends
// never meets a runtime that is already gone.

using testing::message;

std::shared_ptr<const Ollama> ollama_at(const std::string& base, Ollama::Limits limits = {}) {
  return std::make_shared<Ollama>("o1", "Ollama", base, limits);
}

using testing::closed_port_url;

std::string list_text(std::shared_ptr<const Ollama> p) {
  return run([p]() -> asio::awaitable<std::string> {
    try {
      auto models = co_await p->models();
      co_return std::to_string(models.size()) + " models";
    } catch (const std::exception& e) {
      co_return error_text(e);
    }
  });
}

TEST(OllamaChat, SendsTheRequestExactly) {
  FakeHttpServer server;
  server.on("POST", "/api/chat", fake_ollama::stream({fake_ollama::done(1, 1)}));
  types::ChatMessage look = message(Role::user, "look");
  look.images = {"iVBORw0KGgo=", "/9j/4AAQ"};
  types::ChatMessage calls = message(Role::assistant, "");
  calls.tool_calls = {{"c1", "read_file", json::parse(R"({"path":"a.txt","n":2})")},
                      {"c1", "shadowed", json::object()}};
  types::ChatMessage answered = message(Role::tool, "file text");
  answered.tool_call_id = "c1";
  types::ChatMessage unknown = message(Role::tool, "?");
  unknown.tool_call_id = "c9";
  types::ChatRequest request;
  request.messages = {message(Role::system, "Be brief."), look, calls, answered, unknown, message(Role::tool, "bare")};
  request.tools = {{"read_file", "Read a file", json::parse(R"({"type":"object","required":["path"]})")}};
  request.temperature = 0.7f;
  auto result = chat(ollama_at(server.url() + "//"), request, "llama3");
  EXPECT_EQ(result.error, "");
  auto seen = server.wait_for_requests(1);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/chat");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"messages":[{"content":"Be brief.","role":"system"},)"
            R"({"content":"look","images":["iVBORw0KGgo=","/9j/4AAQ"],"role":"user"},)"
            R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{"n":2,"path":"a.txt"},"name":"read_file"}},)"
            R"({"function":{"arguments":{},"name":"shadowed"}}]},)"
            R"({"content":"file text","role":"tool","tool_name":"read_file"},)"
            R"({"content":"?","role":"tool","tool_name":"tool"},)"
            R"({"content":"bare","role":"tool"}],)"
            R"("model":"llama3","options":{"temperature":0.699999988079071},"stream":true,)"
            R"("tools":[{"function":{"description":"Read a file","name":"read_file","parameters":{"required":["path"],"type":"object"}},"type":"function"}]})");
}

TEST(OllamaChat, PlainRequestsCarryNoOptionalKeys) {
  types::ChatRequest request = hello();
  EXPECT_EQ(halvane::json::write(ollama::request_body("m", request)),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true})");
  request.temperature = 0.5f;
  EXPECT_EQ(halvane::json::write(ollama::request_body("m", request)),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m","options":{"temperature":0.5},"stream":true})");
}

TEST(OllamaChat, StreamsEventsLineByLine) {
  FakeHttpServer server;
  // Cut into 7-byte pieces, so lines and two-byte characters are split.
  server.on("POST", "/api/chat",
            fake_ollama::stream(
                {
                    fake_ollama::thinking("Hmm"),
                    fake_ollama::message({{"thinking", "so"}, {"content", "Hel"}}),
                    "\n",
                    fake_ollama::content("lo w\xc3\xb6rld"),
                    fake_ollama::content(""),
                    fake_ollama::line({{"model", "m"}, {"done", false}}),
                    fake_ollama::tool_calls(json::array({
                        {{"id", "call_x"}, {"function", {{"name", "read_file"}, {"arguments", {{"path", "a"}}}}}},
                        {{"function", {{"name", "list"}, {"arguments", "{\"deep\":true}"}}}},
                    })),
                    fake_ollama::tool_calls(json::array({
                        {{"function", {{"name", "say"}, {"arguments", "not json"}}}},
                        {{"id", ""}, {"function", {{"index", 0}}}},
                    })),
                    fake_ollama::done(12, 34),
                    fake_ollama::content("never read"),
                },
                7));
  auto result = chat(ollama_at(server.url()));
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.events.size(), 9u);
  EXPECT_EQ(result.events[0], ChatEvent(ChatEvent::Thinking{"Hmm"}));
  EXPECT_EQ(result.events[1], ChatEvent(ChatEvent::Thinking{"so"}));
  EXPECT_EQ(result.events[2], ChatEvent(ChatEvent::Delta{"Hel"}));
  EXPECT_EQ(result.events[3], ChatEvent(ChatEvent::Delta{"lo w\xc3\xb6rld"}));
  EXPECT_EQ(result.events[4], ChatEvent(ChatEvent::ToolCall{{"call_x", "read_file", json{{"path", "a"}}}}));
  std::vector<const types::ToolCall*> made;
  for (std::size_t i = 5; i <= 7; ++i) {
    const auto* e = result.events[i].get<ChatEvent::ToolCall>();
    ASSERT_NE(e, nullptr) << i;
    made.push_back(&e->call);
  }
  EXPECT_EQ(made[0]->name, "list");
  EXPECT_EQ(made[0]->input, json({{"deep", true}}));
  EXPECT_EQ(made[1]->name, "say");
  EXPECT_EQ(made[1]->input, json("not json"));
  EXPECT_EQ(made[2]->id, "");  // an id that was sent is kept, even empty
  EXPECT_EQ(made[2]->name, "");
  EXPECT_EQ(made[2]->input, json(nullptr));
  // Ids made up for calls that came without one: call_<hex ms>_<counter>,
  // the counter one apart for two calls in a row.
  std::smatch a, b;
  std::regex form("call_[0-9a-f]+_([0-9]+)");
  ASSERT_TRUE(std::regex_match(made[0]->id, a, form)) << made[0]->id;
  ASSERT_TRUE(std::regex_match(made[1]->id, b, form)) << made[1]->id;
  EXPECT_EQ(std::stoull(b[1]) - std::stoull(a[1]), 1u);
  EXPECT_EQ(result.events[8], ChatEvent(ChatEvent::Done{12, 34}));
}

TEST(OllamaChat, DoneCounts) {
  struct Case {
    std::string line;
    ChatEvent::Done done;
  };
  const std::vector<Case> cases = {
      {fake_ollama::done(12, 34), {12, 34}},
      {fake_ollama::done(std::nullopt, std::nullopt), {std::nullopt, std::nullopt}},
      {R"({"done":true,"prompt_eval_count":-1,"eval_count":3.5})", {std::nullopt, std::nullopt}},
      {R"({"done":true,"prompt_eval_count":"12","eval_count":null})", {std::nullopt, std::nullopt}},
      // Too large for 32 bits: the largest count, not a wrapped small one.
      {R"({"done":true,"prompt_eval_count":4294967296,"eval_count":4294967295})", {4'294'967'295u, 4'294'967'295u}},
  };
  for (const auto& c : cases) {
    ollama::StreamReader reader;
    std::vector<ChatEvent> out;
    EXPECT_FALSE(reader.line(c.line, out)) << c.line;
    EXPECT_TRUE(reader.finished());
    ASSERT_EQ(out.size(), 1u) << c.line;
    EXPECT_EQ(out[0], ChatEvent(c.done)) << c.line;
  }
  ollama::StreamReader reader;
  std::vector<ChatEvent> out;
  EXPECT_TRUE(reader.line(R"({"done":false})", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(reader.finished());
}

TEST(OllamaChat, FailuresEndTheChatWithAClearError) {
  FakeHttpServer server;
  server.on("POST", "/missing/api/chat", Reply::json(404, R"({"error":"model \"llama3\" not found, try pulling it first"})"));
  server.on("POST", "/reported/api/chat", fake_ollama::stream({fake_ollama::content("par"), fake_ollama::error("out of memory")}));
  server.on("POST", "/words/api/chat", fake_ollama::stream({fake_ollama::content("a"), "plain words\n", fake_ollama::done(1, 1)}));
  // The body ends normally but without its final line: a cut-off reply.
  server.on("POST", "/unfinished/api/chat", fake_ollama::stream({fake_ollama::content("half")}));
  server.on("POST", "/cut/api/chat", fake_ollama::stream({fake_ollama::content("half"), "{\"mess"}, 0, 1ms, Ending::close));
  struct Case {
    std::string base;
    std::string error;  // exact, or a prefix when `prefix`
    bool prefix = false;
    std::size_t events = 0;  // deltas sent before the failure
  };
  const std::vector<Case> cases = {
      {"/missing", R"(ollama chat llama3: HTTP 404 Not Found: {"error":"model \"llama3\" not found, try pulling it first"})"},
      {"/reported", "out of memory", false, 1},
      {"/words", openai_compat::json_error("plain words"), false, 1},
      {"/unfinished", "the reply ended before its final line (\"done\": true)", false, 1},
      {"/cut", "reading the response from " + server.url() + "/cut/api/chat failed", true, 1},
  };
  for (const auto& c : cases) {
    auto result = chat(ollama_at(server.url() + c.base), hello(), "llama3");
    if (c.prefix)
      EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << c.base << ": " << result.error;
    else
      EXPECT_EQ(result.error, c.error) << c.base;
    EXPECT_EQ(result.events.size(), c.events) << c.base;
    for (const auto& e : result.events) EXPECT_TRUE(e.is<ChatEvent::Delta>()) << c.base;
  }
  auto unreachable = chat(ollama_at(closed_port_url()));
  EXPECT_EQ(unreachable.error.rfind("request to http://127.0.0.1:", 0), 0u) << unreachable.error;
}

TEST(OllamaChat, ACharacterSplitBetweenReadsArrivesWhole) {
  FakeHttpServer server;
  std::string line = fake_ollama::content("w\xc3\xb6rld");
  std::size_t cut = line.find('\xc3') + 1;  // between the two bytes of the character
  server.on("POST", "/api/chat",
            Reply::stream({line.substr(0, cut), line.substr(cut), fake_ollama::done(3, 4)}, 5ms, "application/x-ndjson"));
  auto result = chat(ollama_at(server.url()));
  ASSERT_EQ(result.error, "");
  const std::vector<ChatEvent> expected = {ChatEvent(ChatEvent::Delta{"w\xc3\xb6rld"}),
                                           ChatEvent(ChatEvent::Done{3, 4})};
  EXPECT_EQ(result.events, expected);
}

TEST(OllamaChat, AServerThatNeverAnswersEndsTheChatAtItsLimit) {
  FakeHttpServer server;
  server.on("POST", "/api/chat", Reply::silence());
  Ollama::Limits quick;
  quick.chat_head = 300ms;
  auto result = chat(ollama_at(server.url(), quick));
  EXPECT_EQ(result.error, "no answer to the chat request: timed out after 300 ms");
  EXPECT_TRUE(result.events.empty());
}

TEST(OllamaChat, AGoneReceiverStopsTheReadingWithSuccess) {
  FakeHttpServer server;
  // A minute of pieces, so the server is still writing when the reader
  // leaves, however slow the machine; leaving ends it at once.
  server.on("POST", "/api/chat", Reply::stream(std::vector<std::string>(12000, fake_ollama::content("x")), 5ms,
                                               "application/x-ndjson"));
  auto p = ollama_at(server.url());
  auto error = run([p]() -> asio::awaitable<std::string> {
    auto [tx, rx] = runtime::channel<ChatEvent>(1);
    auto executor = co_await asio::this_coro::executor;
    auto task = runtime::spawn(executor, p->chat("m", hello(), std::move(tx)));
    co_await rx.recv();
    rx.reset();
    try {
      co_await task.join();
    } catch (const std::exception& e) {
      co_return error_text(e);
    }
    co_return "";
  });
  EXPECT_EQ(error, "");
  server.wait_for_disconnects(1);
}

TEST(OllamaHealth, StatusTexts) {
  FakeHttpServer server;
  server.on("GET", "/api/version", fake_ollama::version());
  server.on("GET", "/nf/api/version", Reply::text(404, "404 page not found"));
  server.on("GET", "/slow/api/version", Reply::silence());
  Ollama::Limits quick;
  quick.health = 300ms;
  // Only the stalled server gets the short limit, so a loaded machine cannot
  // make an answer miss it.
  auto status_of = [&](const std::string& base, Ollama::Limits limits = {}) {
    auto p = ollama_at(base, limits);
    return run([p]() { return p->health(); });
  };
  auto ok = status_of(server.url() + "/");
  EXPECT_TRUE(ok.online);
  EXPECT_TRUE(ok.latency_ms.has_value());
  EXPECT_EQ(ok.error, std::nullopt);
  EXPECT_EQ(server.requests()[0].target, "/api/version");
  EXPECT_EQ(status_of(server.url() + "/nf"), types::ProviderStatus::offline(std::string("HTTP 404 Not Found")));
  for (std::string base : {server.url() + "/slow", closed_port_url()}) {
    auto status = status_of(base, quick);
    EXPECT_FALSE(status.online);
    EXPECT_EQ(status.latency_ms, std::nullopt);
    ASSERT_TRUE(status.error);
    EXPECT_EQ(status.error->rfind("request to " + base + "/api/version failed", 0), 0u) << *status.error;
  }
}

// Answers "/api/show" by the model named in the request body.
testing::FakeHttpServer::Script show_by_name(std::map<std::string, Reply> replies) {
  return [replies = std::move(replies)](const RecordedRequest& r) {
    auto body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body.contains("model") && body["model"].is_string())
      if (auto it = replies.find(body["model"].get<std::string>()); it != replies.end()) return it->second;
    return Reply::text(404, "no such model");
  };
}

TEST(OllamaModels, ListsModelsWithDetailsInTheServersOrder) {
  FakeHttpServer server;
  nlohmann::ordered_json no_name = fake_ollama::tag("x");
  no_name.erase("name");
  nlohmann::ordered_json remote_null = fake_ollama::tag("qwen3:4b");
  remote_null["remote_host"] = nullptr;
  nlohmann::ordered_json remote = fake_ollama::tag("deepseek-v3.1:671b");
  remote["remote_host"] = "https://ollama.com:443";
  server.on("GET", "/api/tags",
            fake_ollama::tags({fake_ollama::tag("llama3.1:8b"), fake_ollama::tag("llava:13b", 0), no_name, fake_ollama::tag("gpt-oss:20b-cloud"),
                        remote_null, remote, fake_ollama::tag("broken:7b", std::nullopt)}));
  server.on("GET", "/api/ps", fake_ollama::ps({"llama3.1:8b", "qwen3"}));
  server.on("POST", "/api/show",
            show_by_name({
                {"llama3.1:8b", fake_ollama::show({"completion", "tools"},
                                           {{"general.architecture", "llama"},
                                            {"general.parameter_count", 8030261248ull},
                                            {"llama.context_length", 131072}},
                                           "8.0B")},
                {"llava:13b", fake_ollama::show({"completion", "vision", "Tools"}, {{"llama.context_length", 4096}}, "13B")},
                {"gpt-oss:20b-cloud", fake_ollama::show({"completion", "tools", "thinking"}, json::object())},
                {"qwen3:4b", fake_ollama::show({"thinking"}, {{"a.context_length", "big"}, {"b.context_length", 40960}},
                                        "4.0B")},
                {"deepseek-v3.1:671b", fake_ollama::show({"tools"}, {{"general.parameter_count", 0}}, "671B")},
                {"broken:7b", Reply::text(500, "boom")},
            }));
  auto p = ollama_at(server.url() + "/");
  auto models = run([p]() { return p->models(); });
  auto info = [](std::string name, types::Capabilities caps, types::Locality locality, std::optional<float> params,
                 std::optional<std::uint64_t> size, bool loaded) {
    types::ModelInfo m;
    m.model_ref = {"o1", name};
    m.display_name = name;
    m.caps = caps;
    m.locality = locality;
    m.params_b = params;
    m.size_bytes = size;
    m.loaded = loaded;
    return m;
  };
  using types::Locality;
  const std::uint64_t size = 4'920'753'328;
  std::vector<types::ModelInfo> expected = {
      info("llama3.1:8b", {false, true, false, 131072}, Locality::local, 8030261248.0 / 1e9, size, true),
      info("llava:13b", {true, false, false, 4096}, Locality::local, 13.f, std::nullopt, false),
      info("gpt-oss:20b-cloud", {false, true, true, std::nullopt}, Locality::cloud, 20.f, size, false),
      info("qwen3:4b", {false, false, true, std::nullopt}, Locality::local, 4.f, size, false),
      // A parameter count of 0 leaves the name to decide.
      info("deepseek-v3.1:671b", {false, true, false, std::nullopt}, Locality::cloud, 671.f, size, false),
      // Its details failed: no capabilities, the size from its name.
      info("broken:7b", {false, false, false, std::nullopt}, Locality::local, 7.f, std::nullopt, false),
  };
  EXPECT_EQ(models, expected);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0].target, "/api/tags");
  EXPECT_EQ(seen[1].target, "/api/ps");
  std::vector<std::string> bodies;
  for (std::size_t i = 2; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].target, "/api/show");
    EXPECT_EQ(seen[i].header("content-type"), "application/json");
    bodies.push_back(seen[i].body);
  }
  std::sort(bodies.begin(), bodies.end());
  const std::vector<std::string> asked = {
      R"({"model":"broken:7b"})",    R"({"model":"deepseek-v3.1:671b"})", R"({"model":"gpt-oss:20b-cloud"})",
      R"({"model":"llama3.1:8b"})", R"({"model":"llava:13b"})",          R"({"model":"qwen3:4b"})"};
  EXPECT_EQ(bodies, asked);
}

TEST(OllamaModels, ParameterCountsFromTheDetails) {
  struct Case {
    std::string details;  // JSON text; empty for no details
    std::string name;
    std::optional<float> params;
  };
  const std::vector<Case> cases = {
      {R"({"model_info":{"general.parameter_count":8000000000}})", "x", 8.f},
      {R"({"model_info":{"general.parameter_count":1.5e9}})", "x", 1.5f},
      {R"({"details":{"parameter_size":"8.0B"}})", "x", 8.f},
      {R"({"details":{"parameter_size":"70b"}})", "x", 70.f},
      {R"({"details":{"parameter_size":"7000000000"}})", "x", 7.f},
      {R"({"details":{"parameter_size":"137M"}})", "embed:335m", std::nullopt},
      {R"({"details":{"parameter_size":"137M"}})", "nomic-2b", 2.f},
      {R"({"model_info":{"general.parameter_count":0},"details":{"parameter_size":"8B"}})", "x", std::nullopt},
      {R"({"model_info":{"general.parameter_count":0},"details":{"parameter_size":"8B"}})", "m-3b", 3.f},
      {R"({"model_info":{"general.parameter_count":"8B"},"details":{"parameter_size":"8B"}})", "x", 8.f},
      {"", "mistral:7b", 7.f},
      {"", "mistral", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<json> details;
    if (!c.details.empty()) details = json::parse(c.details);
    EXPECT_EQ(ollama::params_b(details ? &*details : nullptr, c.name), c.params) << c.details << " " << c.name;
  }
}

TEST(OllamaModels, CapabilitiesAndContextLengths) {
  struct Case {
    std::string details;
    types::Capabilities caps;
  };
  const std::vector<Case> cases = {
      {R"({"capabilities":["completion","tools"]})", {false, true, false, std::nullopt}},
      {R"({"capabilities":["Vision","vision ",7,"thinking"]})", {false, false, true, std::nullopt}},
      {R"({"capabilities":"vision"})", {false, false, false, std::nullopt}},
      {R"({"model_info":{"llama.context_length":131072}})", {false, false, false, 131072}},
      {R"({"model_info":{"a.context_length":"big","b.context_length":4096}})", {false, false, false, std::nullopt}},
      {R"({"model_info":{"context_length":4096}})", {false, false, false, std::nullopt}},
      {R"({"model_info":{"x.context_length":-1}})", {false, false, false, std::nullopt}},
      // Too large for 32 bits: the largest length, not 0 (which no request
      // would fit into).
      {R"({"model_info":{"big.context_length":4294967296}})", {false, false, false, 4'294'967'295u}},
      {R"({"model_info":[1]})", {false, false, false, std::nullopt}},
  };
  for (const auto& c : cases) {
    json details = json::parse(c.details);
    EXPECT_EQ(ollama::caps_from_details(&details), c.caps) << c.details;
  }
  EXPECT_EQ(ollama::caps_from_details(nullptr), types::Capabilities{});
}

TEST(OllamaModels, LocalityFromTheParsedHost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost:11434", true},
      {"http://127.0.0.1:11434", true},
      {"http://127.8.9.10:11434", true},
      {"http://[::1]:11434", true},
      {"localhost:11434", true},
      {"http://192.168.1.20:11434", false},
      {"myhost:11434", false},
      {"http://gpu-box:11434", false},
      {"http://localhost.example.com:11434", false},
      {"http://127.evil.net:11434", false},
      {"http://localhost@remote.example:11434", false},
  };
  for (const auto& [url, local] : cases) EXPECT_EQ(ollama::local_server(url), local) << url;

  FakeHttpServer server;
  server.on("GET", "/api/tags", fake_ollama::tags({fake_ollama::tag("a:1b")}));
  auto p = std::make_shared<Ollama>("o1", "Ollama", "http://localhost:" + std::to_string(server.port()));
  auto models = run([p]() { return p->models(); });
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].locality, types::Locality::local);
}

TEST(OllamaModels, OddAnswersAndFailures) {
  FakeHttpServer server;
  server.on("GET", "/missing/api/tags", Reply::text(404, "404 page not found"));
  server.on("GET", "/html/api/tags", Reply::text(200, "<html>portal</html>", "text/html"));
  server.on("GET", "/nomodels/api/tags", Reply::json(200, "{}"));
  server.on("GET", "/notlist/api/tags", Reply::json(200, R"({"models":{"name":"a"}})"));
  server.on("GET", "/psbad/api/tags", fake_ollama::tags({fake_ollama::tag("a:1b")}));
  server.on("GET", "/psbad/api/ps", Reply::text(200, "not json"));
  server.on("GET", "/psfail/api/tags", fake_ollama::tags({fake_ollama::tag("a:1b")}));
  server.on("GET", "/psfail/api/ps", Reply::json(500, R"({"models":[{"name":"a:1b"}]})"));
  EXPECT_EQ(list_text(ollama_at(server.url() + "/missing")), "HTTP 404 Not Found: 404 page not found");
  EXPECT_EQ(list_text(ollama_at(server.url() + "/html")), openai_compat::json_error("<html>portal</html>"));
  EXPECT_EQ(list_text(ollama_at(server.url() + "/nomodels")), "0 models");
  EXPECT_EQ(list_text(ollama_at(server.url() + "/notlist")), "0 models");
  EXPECT_EQ(list_text(ollama_at(server.url() + "/psbad")), "1 models");
  // The status of "/api/ps" is not looked at: a readable list counts.
  auto p = ollama_at(server.url() + "/psfail");
  auto models = run([p]() { return p->models(); });
  ASSERT_EQ(models.size(), 1u);
  EXPECT_TRUE(models[0].loaded);
  std::string unreachable = closed_port_url();
  EXPECT_EQ(list_text(ollama_at(unreachable)).rfind("request to " + unreachable + "/api/tags failed", 0), 0u);
}

// Each stalled request has a short limit of its own; the requests that
// answer keep generous ones, so a loaded machine cannot make them miss.
TEST(OllamaModels, AStalledServerDoesNotHoldTheListUp) {
  FakeHttpServer server;
  server.on("GET", "/api/tags", fake_ollama::tags({fake_ollama::tag("a:1b"), fake_ollama::tag("b:2b")}));
  server.on("GET", "/api/ps", Reply::silence());
  server.on("POST", "/api/show", show_by_name({{"a:1b", fake_ollama::show({"tools"}, json::object())},
                                               {"b:2b", fake_ollama::show({"tools"}, json::object())}}));
  server.on("GET", "/stalled-show/api/tags", fake_ollama::tags({fake_ollama::tag("b:2b")}));
  server.on("GET", "/stalled-show/api/ps", fake_ollama::ps({}));
  server.on("POST", "/stalled-show/api/show", Reply::silence());
  server.on("GET", "/stalled/api/tags", Reply::silence());

  Ollama::Limits quick_ps;
  quick_ps.ps = 300ms;
  auto models = run([p = ollama_at(server.url(), quick_ps)]() { return p->models(); });
  ASSERT_EQ(models.size(), 2u);
  EXPECT_TRUE(models[0].caps.tools);
  EXPECT_FALSE(models[0].loaded);
  EXPECT_TRUE(models[1].caps.tools);

  Ollama::Limits quick_show;
  quick_show.show = 300ms;
  auto without_details = run([p = ollama_at(server.url() + "/stalled-show", quick_show)]() { return p->models(); });
  ASSERT_EQ(without_details.size(), 1u);
  EXPECT_EQ(without_details[0].caps, types::Capabilities{});
  EXPECT_EQ(without_details[0].params_b, 2.f);

  Ollama::Limits quick_tags;
  quick_tags.tags = 300ms;
  std::string stalled = list_text(ollama_at(server.url() + "/stalled", quick_tags));
  EXPECT_EQ(stalled.rfind("request to " + server.url() + "/stalled/api/tags failed", 0), 0u) << stalled;
}

TEST(OllamaModels, DetailRequestsInFlightAreBounded) {
  FakeHttpServer server;
  std::vector<nlohmann::ordered_json> entries;
  for (int i = 0; i < 9; ++i) entries.push_back(fake_ollama::tag("m" + std::to_string(i) + ":1b"));
  server.on("GET", "/api/tags", fake_ollama::tags(entries));
  server.on("GET", "/api/ps", fake_ollama::ps({}));
  struct Count {
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0, most = 0, arrived = 0;
  };
  auto count = std::make_shared<Count>();
  server.on("POST", "/api/show", [count](const RecordedRequest&) {
    std::unique_lock lock(count->mutex);
    count->most = std::max(count->most, ++count->in_flight);
    ++count->arrived;
    count->changed.notify_all();
    // Held until as many are in flight as the bound lets through (or all
    // have come), so a tighter bound shows; the pause after it lets a looser
    // one show too.
    count->changed.wait_for(lock, 60s, [&] { return count->most >= 3 || count->arrived == 9; });
    lock.unlock();
    std::this_thread::sleep_for(20ms);
    lock.lock();
    --count->in_flight;
    return fake_ollama::show({"tools"}, json::object());
  });
  Ollama::Limits limits;
  limits.show_parallel = 3;
  auto p = ollama_at(server.url(), limits);
  auto models = run([p]() { return p->models(); });
  ASSERT_EQ(models.size(), 9u);
  for (const auto& m : models) EXPECT_TRUE(m.caps.tools) << m.model_ref.model;
  std::lock_guard lock(count->mutex);
  EXPECT_EQ(count->most, 3);
}

}  // namespace
}  // namespace halvane::providers
