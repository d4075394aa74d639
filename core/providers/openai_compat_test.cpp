#include "providers/openai_compat.hpp"

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <thread>

#include <cctype>

#include "providers/openai_stream.hpp"
#include "runtime/runtime.hpp"
#include "testing/call_ids.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_openai.hpp"
#include "testing/provider_chat.hpp"
#include "util/error.hpp"

namespace halvane::providers {
namespace {

using testing::ChatResult;
using testing::chat;
using testing::hello;
using testing::run;

using testing::call_id_shape;

using namespace std::chrono_literals;
using testing::Ending;
using testing::FakeHttpServer;
using testing::Reply;
namespace openai = testing::openai;
using types::ChatEvent;

std::shared_ptr<const OpenAiCompat> compat_at(const std::string& base, std::optional<std::string> key = std::nullopt,
                                       OpenAiCompat::Limits limits = {}) {
  return std::make_shared<OpenAiCompat>("p1", "Test", base, std::move(key), limits);
}

using testing::closed_port_url;

TEST(OpenAiCompatChat, SendsTheRequestBodyExactly) {
  FakeHttpServer server;
  server.on("POST", "/v1/chat/completions", openai::stream({openai::content("ok"), openai::done()}));
  types::ToolCall call{"call_1", "read_file", nlohmann::json{{"path", "notes.txt"}}};
  types::ChatRequest request;
  request.messages = {
      {types::Role::system, "You are Ada.", {}, {}, std::nullopt},
      {types::Role::user, "what is in it?", {"iVBORw0KGgo="}, {}, std::nullopt},
      {types::Role::assistant, "", {}, {call}, std::nullopt},
      {types::Role::tool, "hello", {}, {}, "call_1"},
  };
  request.tools = {{"read_file", "Read a file", nlohmann::json::parse(R"({"type":"object","required":["path"]})")}};
  request.temperature = 0.2f;
  auto result = chat(compat_at(server.url() + "/v1//", "sk-test"), request);
  EXPECT_EQ(result.error, "");
  auto seen = server.wait_for_requests(1);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"messages":[{"content":"You are Ada.","role":"system"},)"
            R"({"content":[{"text":"what is in it?","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBORw0KGgo="},"type":"image_url"}],"role":"user"},)"
            R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"notes.txt\"}","name":"read_file"},"id":"call_1","type":"function"}]},)"
            R"({"content":"hello","role":"tool","tool_call_id":"call_1"}],)"
            R"("model":"m","stream":true,"stream_options":{"include_usage":true},"temperature":0.2,)"
            R"("tools":[{"function":{"description":"Read a file","name":"read_file","parameters":{"required":["path"],"type":"object"}},"type":"function"}]})");
}

TEST(OpenAiCompatChat, WithoutAKeySendsNoAuthorization) {
  FakeHttpServer server;
  server.on("POST", "/chat/completions", openai::stream({openai::done()}));
  EXPECT_EQ(chat(compat_at(server.url(), "")).error, "");
  EXPECT_EQ(server.wait_for_requests(1)[0].header("authorization"), std::nullopt);
}

TEST(OpenAiCompatChat, StreamsReasoningTextAndTwoToolCalls) {
  FakeHttpServer server;
  // Cut into 7-byte pieces, so lines and the two-byte characters are split.
  server.on("POST", "/v1/chat/completions",
            openai::stream(
                {
                    ": keep-alive\n\n",
                    openai::reasoning("Let me think"),
                    openai::delta({{"reasoning", " \xc3\xa9t\xc3\xa9"}}),
                    "event: ignored\n",
                    openai::content("Hello "),
                    openai::content("w\xc3\xb6rld"),
                    openai::tool_fragment(0, "call_a", "read_", "{\"pa"),
                    openai::tool_fragment(1, std::nullopt, "list_files", std::nullopt),
                    openai::tool_fragment(0, std::nullopt, "file", "th\":\"a.txt\"}"),
                    openai::usage(11, 7),
                    openai::done(),
                    "data: {not read at all\n\n",
                },
                7));
  auto result = chat(compat_at(server.url() + "/v1"));
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.events.size(), 7u);
  EXPECT_EQ(result.events[0], ChatEvent(ChatEvent::Thinking{"Let me think"}));
  EXPECT_EQ(result.events[1], ChatEvent(ChatEvent::Thinking{" \xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(result.events[2], ChatEvent(ChatEvent::Delta{"Hello "}));
  EXPECT_EQ(result.events[3], ChatEvent(ChatEvent::Delta{"w\xc3\xb6rld"}));
  EXPECT_EQ(result.events[4],
            ChatEvent(ChatEvent::ToolCall{{"call_a", "read_file", nlohmann::json{{"path", "a.txt"}}}}));
  const auto* second = result.events[5].get<ChatEvent::ToolCall>();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->call.name, "list_files");
  EXPECT_EQ(second->call.input, nlohmann::json::object());
  EXPECT_TRUE(call_id_shape(second->call.id)) << second->call.id;
  EXPECT_EQ(result.events[6], ChatEvent(ChatEvent::Done{11, 7}));
}

TEST(OpenAiCompatChat, InvalidUtf8InEitherDirectionIsReplaced) {
  FakeHttpServer server;
  server.on("POST", "/chat/completions",
            openai::stream({"data: {\"choices\":[{\"delta\":{\"content\":\"caf\xe9\"}}]}\n\n", openai::done()}, 4));
  types::ChatRequest request;
  request.messages = {{types::Role::user, "bad \xff byte", {}, {}, std::nullopt}};
  auto result = chat(compat_at(server.url()), request);
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.events.size(), 2u);
  EXPECT_EQ(result.events[0], ChatEvent(ChatEvent::Delta{"caf\xef\xbf\xbd"}));
  EXPECT_NE(server.wait_for_requests(1)[0].body.find("{\"content\":\"bad \xef\xbf\xbd byte\",\"role\":\"user\"}"),
            std::string::npos);
}

TEST(OpenAiCompatChat, WithoutUsageTheCountsAreAbsent) {
  FakeHttpServer server;
  server.on("POST", "/chat/completions", openai::stream({openai::content("a"), openai::done()}, 3));
  auto result = chat(compat_at(server.url()));
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.events.size(), 2u);
  EXPECT_EQ(result.events[1], ChatEvent(ChatEvent::Done{std::nullopt, std::nullopt}));
}

TEST(OpenAiCompatChat, FailuresEndTheChatWithAClearError) {
  FakeHttpServer server;
  Reply rejected = Reply::json(401, R"({"error":{"message":"Incorrect API key"}})");
  server.on("POST", "/rejected/chat/completions", rejected);
  server.on("POST", "/down/chat/completions", Reply::text(500, ""));
  server.on("POST", "/reported/chat/completions",
            openai::stream({openai::content("par"), openai::error("model overloaded"), openai::done()}));
  server.on("POST", "/garbled/chat/completions", openai::stream({"data: {oops\n\n", openai::done()}));
  server.on("POST", "/cut/chat/completions",
            openai::stream({openai::content("half"), "data: {\"cho"}, 0, 1ms, Ending::close));
  server.on("POST", "/unfinished/chat/completions",
            openai::stream({openai::content("half"), openai::tool_fragment(0, "c", "read_file", "{}")}));
  server.on("POST", "/index/chat/completions",
            openai::stream({openai::tool_fragment(4000000000ull, "c", "x", "{}"), openai::done()}));
  server.on("POST", "/binary/chat/completions", openai::stream({"data: \xff\xfe\n\n", openai::done()}));
  struct Case {
    std::string base;
    std::string error;      // exact, or a prefix when `prefix`
    bool prefix = false;
    std::size_t events = 0;  // sent before the failure
  };
  const std::vector<Case> cases = {
      {"/rejected", R"(Test chat m: HTTP 401 Unauthorized: {"error":{"message":"Incorrect API key"}})"},
      {"/down", "Test chat m: HTTP 500 Internal Server Error: "},
      {"/reported", "model overloaded", false, 1},
      {"/garbled", openai_compat::json_error("{oops")},
      {"/cut", "reading the response from " + server.url() + "/cut/chat/completions failed", true, 1},
      {"/unfinished", "the reply ended before its end marker \"data: [DONE]\"", false, 1},
      {"/index", "tool call index 4000000000 is out of range (at most 127)"},
      {"/binary", openai_compat::json_error("\xef\xbf\xbd\xef\xbf\xbd")},
  };
  for (const auto& c : cases) {
    auto result = chat(compat_at(server.url() + c.base));
    if (c.prefix)
      EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << c.base << ": " << result.error;
    else
      EXPECT_EQ(result.error, c.error) << c.base;
    EXPECT_EQ(result.events.size(), c.events) << c.base;
    for (const auto& e : result.events) EXPECT_TRUE(e.is<ChatEvent::Delta>()) << c.base;
  }
  auto unreachable = chat(compat_at(closed_port_url()));
  EXPECT_EQ(unreachable.error.rfind("request to http://127.0.0.1:", 0), 0u) << unreachable.error;
}

TEST(OpenAiCompatChat, AStatusErrorKeepsTheCheckAsItsCause) {
  FakeHttpServer server;
  server.on("POST", "/chat/completions", Reply::text(503, "busy"));
  auto p = compat_at(server.url());
  auto chain = run([p]() -> asio::awaitable<std::vector<std::string>> {
    auto [tx, rx] = runtime::channel<ChatEvent>(8);
    std::vector<std::string> messages;
    try {
      co_await p->chat("m", hello(), std::move(tx));
    } catch (const std::exception& e) {
      messages.push_back(e.what());
      try {
        std::rethrow_if_nested(e);
      } catch (const std::exception& cause) {
        messages.push_back(cause.what());
      }
    }
    co_return messages;
  });
  EXPECT_EQ(chain, (std::vector<std::string>{"Test chat m", "HTTP 503 Service Unavailable: busy"}));
}

TEST(OpenAiCompatChat, AStalledStreamEndsWhenTheStepIsAborted) {
  FakeHttpServer server;
  server.on("POST", "/chat/completions", openai::stream({openai::content("thinking...")}, 0, 1ms, Ending::stall));
  auto p = compat_at(server.url());
  auto outcome = run([p]() -> asio::awaitable<std::string> {
    auto [tx, rx] = runtime::channel<ChatEvent>(512);
    auto executor = co_await asio::this_coro::executor;
    auto task = runtime::spawn(executor, p->chat("m", hello(), std::move(tx)));
    auto first = co_await rx.recv();
    task.abort();
    std::string out = first && first->is<ChatEvent::Delta>() ? "delta, " : "no delta, ";
    try {
      co_await task.join();
      out += "finished";
    } catch (const runtime::Aborted&) {
      out += "aborted";
    }
    co_return out;
  });
  EXPECT_EQ(outcome, "delta, aborted");
}

TEST(OpenAiCompatChat, AGoneReceiverStopsTheReadingWithSuccess) {
  FakeHttpServer server;
  std::vector<std::string> events(300, openai::content("x"));
  events.push_back(openai::done());
  server.on("POST", "/chat/completions", openai::stream(events, 0, 0ms));
  // A minute of pieces, so the server is still writing when the reader
  // leaves, however slow the machine; leaving ends it at once.
  server.on("POST", "/slow/chat/completions", Reply::stream(std::vector<std::string>(12000, openai::content("y")), 5ms,
                                                            "text/event-stream"));
  for (std::string base : {server.url(), server.url() + "/slow"}) {
    auto p = compat_at(base);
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
    EXPECT_EQ(error, "") << base;
  }
  server.wait_for_disconnects(1);
}

// A queue of two and a receiver that lets the loop run between its reads:
// the reading stops whenever the queue is full and takes up where it
// stopped, whether the lines come in one piece or cut across many.
TEST(OpenAiCompatChat, AReceiverThatFallsBehindGetsEveryEventInOrder) {
  FakeHttpServer server;
  std::vector<std::string> events;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    events.push_back(openai::content(std::to_string(i) + " "));
    expected += std::to_string(i) + " ";
  }
  events.push_back(openai::usage(3, 200));
  events.push_back(openai::done());
  server.on("POST", "/whole/chat/completions", openai::stream(events, 0, 0ms));
  server.on("POST", "/cut/chat/completions", openai::stream(events, 7, 0ms));
  for (std::string base : {server.url() + "/whole", server.url() + "/cut"}) {
    auto p = compat_at(base);
    auto got = run([p]() -> asio::awaitable<std::string> {
      auto [tx, rx] = runtime::channel<ChatEvent>(2);
      auto executor = co_await asio::this_coro::executor;
      auto task = runtime::spawn(executor, p->chat("m", hello(), std::move(tx)));
      std::string seen;
      for (int turn = 0;; ++turn) {
        auto e = co_await rx.recv();
        if (!e) break;
        if (const auto* delta = e->get<ChatEvent::Delta>()) seen += delta->text;
        if (const auto* done = e->get<ChatEvent::Done>())
          seen += "| done " + std::to_string(done->output_tokens.value_or(0));
        for (int i = 0; i < turn % 4; ++i) co_await asio::post(executor, asio::use_awaitable);
      }
      co_await task.join();
      co_return seen;
    });
    EXPECT_EQ(got, expected + "| done 200") << base;
  }
}

TEST(OpenAiCompatHealth, StatusTexts) {
  FakeHttpServer server;
  server.on("GET", "/ok/models", openai::model_list({"a"}));
  server.on("GET", "/k401/models", Reply::json(401, R"({"error":"no"})"));
  server.on("GET", "/k403/models", Reply::text(403, "forbidden"));
  server.on("GET", "/missing/models", Reply::text(404, "nothing here"));
  server.on("GET", "/boom/models", Reply::text(500, "boom"));
  server.on("GET", "/slow/models", Reply::silence());
  OpenAiCompat::Limits quick;
  quick.health = 300ms;
  struct Case {
    std::string base;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"/ok", std::nullopt},
      {"/k401", "API key rejected"},
      {"/k403", "API key rejected"},
      {"/missing", "HTTP 404 Not Found"},
      {"/boom", "HTTP 500 Internal Server Error"},
  };
  // The servers that answer keep the default limit; only the stalled one
  // gets the short one, so a loaded machine cannot make an answer miss it.
  for (const auto& c : cases) {
    auto p = compat_at(server.url() + c.base, "k");
    auto status = run([p]() { return p->health(); });
    EXPECT_EQ(status.online, !c.error) << c.base;
    EXPECT_EQ(status.error, c.error) << c.base;
    EXPECT_EQ(status.latency_ms.has_value(), !c.error) << c.base;
  }
  for (std::string base : {server.url() + "/slow", closed_port_url()}) {
    auto p = compat_at(base, std::nullopt, quick);
    auto status = run([p]() { return p->health(); });
    EXPECT_FALSE(status.online);
    EXPECT_EQ(status.latency_ms, std::nullopt);
    ASSERT_TRUE(status.error);
    EXPECT_EQ(status.error->rfind("request to " + base + "/models failed", 0), 0u) << *status.error;
  }
  EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer k");

  // A pasted key with a line break must not add headers of its own.
  auto split = compat_at(server.url() + "/ok", "sk-1\r\nX-Injected: 1");
  auto before = server.requests().size();
  auto status = run([split]() { return split->health(); });
  EXPECT_FALSE(status.online);
  EXPECT_TRUE(status.error && !status.error->empty());
  EXPECT_EQ(server.requests().size(), before);
}

TEST(OpenAiCompatModels, TheKeyDoesNotFollowARedirectToAnotherServer) {
  FakeHttpServer other;
  other.on("GET", "/v1/models", openai::model_list({"m"}));
  FakeHttpServer server;
  server.on("GET", "/v1/models", Reply::redirect(302, other.url() + "/v1/models"));
  auto p = compat_at(server.url() + "/v1", "sk-secret");
  auto models = run([p]() { return p->models(); });
  EXPECT_EQ(models.size(), 1u);
  EXPECT_EQ(server.wait_for_requests(1)[0].header("authorization"), "Bearer sk-secret");
  EXPECT_EQ(other.wait_for_requests(1)[0].header("authorization"), std::nullopt);
}

TEST(OpenAiCompatModels, ListsModelsWithCapabilitiesAndLocality) {
  FakeHttpServer server;
  server.on("GET", "/v1/models",
            Reply::json(200, R"({"object":"list","data":[{"id":"gpt-4o"},{"id":"llama-3.1-70b-instruct"},)"
                             R"({"object":"model"},{"id":5},{"id":"o3-mini"},{"id":"Qwen2.5-VL-7B"}]})"));
  auto p = compat_at(server.url() + "/v1/");
  auto models = run([p]() { return p->models(); });
  auto info = [](std::string id, bool vision, bool thinking, std::optional<float> params) {
    types::ModelInfo m;
    m.model_ref = {"p1", id};
    m.display_name = id;
    m.caps = {vision, true, thinking, std::nullopt};
    m.locality = types::Locality::local;
    m.params_b = params;
    return m;
  };
  std::vector<types::ModelInfo> expected = {
      info("gpt-4o", true, false, std::nullopt),
      info("llama-3.1-70b-instruct", false, false, 70.f),
      info("o3-mini", false, true, std::nullopt),
      info("Qwen2.5-VL-7B", true, false, 7.f),
  };
  EXPECT_EQ(models, expected);
  EXPECT_EQ(server.requests()[0].target, "/v1/models");
}

TEST(OpenAiCompatModels, OddListsAndFailures) {
  FakeHttpServer server;
  server.on("GET", "/nodata/models", Reply::json(200, R"({"object":"list"})"));
  server.on("GET", "/notlist/models", Reply::json(200, R"({"data":{"id":"x"}})"));
  server.on("GET", "/html/models", Reply::text(200, "<html>portal</html>", "text/html"));
  server.on("GET", "/down/models", Reply::text(503, "maintenance"));
  server.on("GET", "/stalled/models", Reply::stream({R"({"data":[)"}, 0ms, "application/json").ending_with(Ending::stall));
  OpenAiCompat::Limits quick;
  auto list = [&](const std::string& base, OpenAiCompat::Limits limits = {}) -> std::string {
    auto p = compat_at(server.url() + base, std::nullopt, limits);
    return run([p]() -> asio::awaitable<std::string> {
      try {
        auto models = co_await p->models();
        co_return std::to_string(models.size()) + " models";
      } catch (const std::exception& e) {
        co_return error_text(e);
      }
    });
  };
  EXPECT_EQ(list("/nodata"), "0 models");
  EXPECT_EQ(list("/notlist"), "0 models");
  EXPECT_EQ(list("/html"), openai_compat::json_error("<html>portal</html>"));
  EXPECT_EQ(list("/down"), "HTTP 503 Service Unavailable: maintenance");
  // The head must come in before the limit ends for the stalled body to be cut.
  const std::string in_body = "reading the response from " + server.url() + "/stalled/models failed";
  const std::string stalled = testing::with_growing_limit(
      [&](std::chrono::milliseconds limit) {
        quick.models = limit;
        return list("/stalled", quick);
      },
      [&](const std::string& text) { return text.starts_with(in_body); });
  EXPECT_EQ(stalled.rfind(in_body, 0), 0u) << stalled;
  EXPECT_NE(stalled.find("timed out"), std::string::npos) << stalled;
}

TEST(OpenAiCompatModels, LocalityFromTheBaseUrl) {
  using types::Locality;
  const std::vector<std::pair<std::string, Locality>> cases = {
      {"http://localhost:1234/v1", Locality::local},
      {"http://LOCALHOST:1234/v1", Locality::local},
      {"http://127.0.0.1:8080/v1", Locality::local},
      {"http://127.1.2.3/v1", Locality::local},
      {"http://[::1]:8000/v1", Locality::local},
      {"localhost:11434", Locality::local},
      {"https://api.openai.com/v1", Locality::cloud},
      {"https://api.x.ai/v1", Locality::cloud},
      {"https://openrouter.ai/api/v1", Locality::cloud},
      {"https://inference-api.nousresearch.com/v1", Locality::cloud},
      {"http://192.168.1.20:8000/v1", Locality::remote},
      {"http://gpu-box:8000/v1", Locality::remote},
      {"http://localhost.example.com/v1", Locality::remote},
      {"http://127.evil.net/v1", Locality::remote},
      {"http://localhost@remote.example/v1", Locality::remote},
  };
  for (const auto& [url, locality] : cases) EXPECT_EQ(openai_compat::locality_of(url), locality) << url;
}

TEST(OpenAiCompatModels, CapabilitiesGuessedFromTheName) {
  struct Case {
    const char* name;
    bool vision, thinking;
  };
  const Case cases[] = {
      {"gpt-4o-mini", true, false}, {"GPT-4.1", true, false},      {"gpt-5", true, false},
      {"grok-4", true, false},      {"grok-2-vision-1212", true, false}, {"llava:13b", true, false},
      {"gemma-3-27b", true, false}, {"gemma4", true, false},        {"o3", false, true},
      {"o4-mini", false, true},     {"deepseek-reasoner", false, true}, {"llama-3.1-8b", false, false},
  };
  for (const auto& c : cases) {
    auto caps = openai_compat::guess_caps(c.name);
    EXPECT_EQ(caps.vision, c.vision) << c.name;
    EXPECT_EQ(caps.thinking, c.thinking) << c.name;
    EXPECT_TRUE(caps.tools);
    EXPECT_EQ(caps.context_len, std::nullopt);
  }
}

}  // namespace
}  // namespace halvane::providers
