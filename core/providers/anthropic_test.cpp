#include "providers/anthropic.hpp"

#include <gtest/gtest.h>

#include "providers/openai_stream.hpp"
#include "runtime/runtime.hpp"
#include "testing/fake_anthropic.hpp"
#include "testing/fake_http_server.hpp"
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
using testing::Reply;
namespace fake_anthropic = testing::anthropic;
using types::ChatEvent;
using types::Role;

// One runtime for the whole program: it outlives every fake server, so a
// transfer thread that is still handing over a last chunk when a test ends
// never meets a runtime that is already gone.

using testing::message;

std::shared_ptr<const Anthropic> anthropic_at(const std::string& base, Anthropic::Limits limits = {}) {
  return std::make_shared<Anthropic>("a1", "Claude", "sk-ant-test", limits, base);
}

using testing::closed_port_url;

// A complete reply around the given content events.
std::vector<std::string> reply(std::vector<std::string> content) {
  std::vector<std::string> events = {fake_anthropic::message_start(10)};
  events.insert(events.end(), content.begin(), content.end());
  events.push_back(fake_anthropic::message_delta("end_turn", 2));
  events.push_back(fake_anthropic::message_stop());
  return events;
}

TEST(AnthropicChat, SendsTheRequestExactly) {
  FakeHttpServer server;
  server.on("POST", "/v1/messages", fake_anthropic::stream(reply({})));
  types::ToolCall read{"toolu_1", "read_file", nlohmann::json::parse(R"({"path":"a.txt","n":2})")};
  types::ToolCall list{"toolu_2", "list_files", nlohmann::json::object()};
  types::ChatMessage look = message(Role::user, "look");
  look.images = {"/9j/4AAQSkZJRg==", "iVBORw0KGgo="};  // a JPEG, then a PNG
  types::ChatMessage calls = message(Role::assistant, "");
  calls.tool_calls = {read, list};
  types::ChatMessage first = message(Role::tool, "one");
  first.tool_call_id = "toolu_1";
  types::ChatMessage second = message(Role::tool, "two");
  second.tool_call_id = "toolu_2";
  types::ChatMessage third = message(Role::tool, "three");
  third.tool_call_id = "toolu_3";
  types::ChatRequest request;
  request.messages = {message(Role::system, "A"), look,  calls, first, second, message(Role::system, "B"),
                      message(Role::user, "next"), third, message(Role::user, ""), message(Role::tool, "stray")};
  request.tools = {{"read_file", "Read a file", nlohmann::json::parse(R"({"type":"object","required":["path"]})")},
                   {"list_files", "", nlohmann::json::object()}};
  request.temperature = 0.7f;
  auto result = chat(anthropic_at(server.url() + "/v1/"), request, "claude-sonnet-4-5");
  EXPECT_EQ(result.error, "");
  auto seen = server.wait_for_requests(1);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  // Images carry the type their bytes show; the empty user message is left
  // out (the service refuses empty text), and the tool message that answers
  // no call speaks as the user.
  EXPECT_EQ(seen[0].body,
            R"({"max_tokens":16000,"messages":[)"
            R"({"content":[{"source":{"data":"/9j/4AAQSkZJRg==","media_type":"image/jpeg","type":"base64"},"type":"image"},)"
            R"({"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"text":"look","type":"text"}],"role":"user"},)"
            R"({"content":[{"id":"toolu_1","input":{"n":2,"path":"a.txt"},"name":"read_file","type":"tool_use"},)"
            R"({"id":"toolu_2","input":{},"name":"list_files","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"one","tool_use_id":"toolu_1","type":"tool_result"},)"
            R"({"content":"two","tool_use_id":"toolu_2","type":"tool_result"}],"role":"user"},)"
            R"({"content":[{"text":"next","type":"text"}],"role":"user"},)"
            R"({"content":[{"content":"three","tool_use_id":"toolu_3","type":"tool_result"}],"role":"user"},)"
            R"({"content":[{"text":"stray","type":"text"}],"role":"user"}],)"
            R"("model":"claude-sonnet-4-5","stream":true,"system":"A\n\nB","temperature":0.699999988079071,)"
            R"("tools":[{"description":"Read a file","input_schema":{"required":["path"],"type":"object"},"name":"read_file"},)"
            R"({"description":"","input_schema":{},"name":"list_files"}]})");
}

TEST(AnthropicChat, PlainRequestsCarryNoOptionalKeys) {
  struct Case {
    std::string model;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"claude-opus-4-1",
       R"({"max_tokens":16000,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-opus-4-1","stream":true})"},
      // Older models refuse a limit above their own.
      {"claude-3-haiku-20240307",
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-3-haiku-20240307","stream":true})"},
      {"claude-3-5-sonnet-20241022",
       R"({"max_tokens":8192,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-3-5-sonnet-20241022","stream":true})"},
      {"claude-3-7-sonnet-20250219",
       R"({"max_tokens":16000,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-3-7-sonnet-20250219","stream":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(anthropic::request_body(c.model, hello())), c.body) << c.model;

  // An image sent without text gets no empty text block beside it, and an
  // empty assistant message without calls is left out.
  types::ChatRequest request;
  types::ChatMessage picture = message(Role::user, "");
  picture.images = {"R0lGODlhAQABAAAAACw="};
  request.messages = {picture, message(Role::assistant, "")};
  EXPECT_EQ(json::write(anthropic::request_body("claude-opus-4-1", request)),
            R"({"max_tokens":16000,"messages":[{"content":[{"source":{"data":"R0lGODlhAQABAAAAACw=","media_type":"image/gif",)"
            R"("type":"base64"},"type":"image"}],"role":"user"}],"model":"claude-opus-4-1","stream":true})");
}

TEST(AnthropicChat, StreamsThinkingTextAndToolCallsInOrder) {
  FakeHttpServer server;
  // Cut into 5-byte pieces, so lines and two-byte characters are split.
  server.on("POST", "/v1/messages",
            fake_anthropic::stream(
                {
                    fake_anthropic::message_start(25),
                    fake_anthropic::ping(),
                    fake_anthropic::thinking_start(0),
                    fake_anthropic::thinking_delta(0, "Let me see"),
                    fake_anthropic::thinking_delta(0, ""),
                    fake_anthropic::signature_delta(0, "EqQBCgIYAhIM"),
                    fake_anthropic::block_stop(0),
                    fake_anthropic::text_start(1),
                    fake_anthropic::text_delta(1, "Gr\xc3\xbc\xc3\x9f"),
                    fake_anthropic::text_delta(1, "e!"),
                    fake_anthropic::block_stop(1),
                    fake_anthropic::tool_use_start(2, "toolu_01A", "get_weather"),
                    fake_anthropic::input_json_delta(2, ""),
                    fake_anthropic::input_json_delta(2, "{\"city\": \"Z\xc3\xbcri"),
                    fake_anthropic::input_json_delta(2, "ch\", \"days\": 3}"),
                    fake_anthropic::block_stop(2),
                    fake_anthropic::tool_use_start(3, "toolu_01B", "list_files"),
                    fake_anthropic::block_stop(3),
                    fake_anthropic::message_delta("tool_use", 7),
                    fake_anthropic::message_delta("tool_use", 15),
                    fake_anthropic::message_stop(),
                    fake_anthropic::text_delta(4, "never read"),
                },
                5));
  auto result = chat(anthropic_at(server.url() + "/v1"));
  ASSERT_EQ(result.error, "");
  const std::vector<ChatEvent> expected = {
      ChatEvent(ChatEvent::Thinking{"Let me see"}),
      ChatEvent(ChatEvent::Thinking{""}),
      ChatEvent(ChatEvent::Delta{"Gr\xc3\xbc\xc3\x9f"}),
      ChatEvent(ChatEvent::Delta{"e!"}),
      ChatEvent(ChatEvent::ToolCall{{"toolu_01A", "get_weather", nlohmann::json{{"city", "Z\xc3\xbcrich"}, {"days", 3}}}}),
      ChatEvent(ChatEvent::ToolCall{{"toolu_01B", "list_files", nlohmann::json::object()}}),
      ChatEvent(ChatEvent::Done{25, 15}),
  };
  EXPECT_EQ(result.events, expected);
}

TEST(AnthropicChat, TokenCounts) {
  struct Case {
    std::string start;
    std::vector<std::string> deltas;
    ChatEvent::Done done;
  };
  const std::vector<Case> cases = {
      {fake_anthropic::message_start(std::nullopt), {fake_anthropic::message_delta("end_turn", 3)}, {std::nullopt, 3}},
      {fake_anthropic::message_start(12), {fake_anthropic::message_delta("end_turn", std::nullopt)}, {12, std::nullopt}},
      {fake_anthropic::message_start(12), {}, {12, std::nullopt}},
      // Too large for 32 bits: the largest count, not a wrapped small one.
      {fake_anthropic::message_start(5'000'000'000ull), {fake_anthropic::message_delta("end_turn", 4'294'967'296ull)},
       {4'294'967'295u, 4'294'967'295u}},
      {R"(data: {"type":"message_start","message":{"usage":{"input_tokens":-1}}})" "\n\n",
       {R"(data: {"type":"message_delta","usage":{"output_tokens":2.5}})" "\n\n"},
       {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    std::vector<std::string> events = {c.start, fake_anthropic::text_start(0), fake_anthropic::text_delta(0, "x"), fake_anthropic::block_stop(0)};
    events.insert(events.end(), c.deltas.begin(), c.deltas.end());
    events.push_back(fake_anthropic::message_stop());
    server.on("POST", "/messages", fake_anthropic::stream(events));
    auto result = chat(anthropic_at(server.url()));
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.events.size(), 2u);
    EXPECT_EQ(result.events[1], ChatEvent(c.done)) << c.start;
  }
}

TEST(AnthropicChat, FailuresEndTheChatWithAClearError) {
  FakeHttpServer server;
  server.on("POST", "/rejected/messages",
            Reply::json(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"));
  server.on("POST", "/down/messages", Reply::text(500, ""));
  server.on("POST", "/overloaded/messages",
            fake_anthropic::stream({fake_anthropic::message_start(5), fake_anthropic::text_start(0), fake_anthropic::text_delta(0, "par"),
                          fake_anthropic::error("overloaded_error", "Overloaded"), fake_anthropic::message_stop()}));
  server.on("POST", "/bare/messages",
            fake_anthropic::stream({fake_anthropic::message_start(5), "event: error\ndata: {\"type\":\"error\"}\n\n"}));
  server.on("POST", "/garbled/messages", fake_anthropic::stream({fake_anthropic::message_start(5), "data: {oops\n\n"}));
  server.on("POST", "/args/messages",
            fake_anthropic::stream({fake_anthropic::message_start(5), fake_anthropic::tool_use_start(0, "t", "x"),
                          fake_anthropic::input_json_delta(0, "{\"a\":"), fake_anthropic::block_stop(0), fake_anthropic::message_stop()}));
  // The body ends normally but without the end marker: a cut-off reply.
  server.on("POST", "/unfinished/messages",
            fake_anthropic::stream({fake_anthropic::message_start(5), fake_anthropic::text_start(0), fake_anthropic::text_delta(0, "half"),
                          fake_anthropic::tool_use_start(1, "t", "read_file"), fake_anthropic::input_json_delta(1, "{\"pa")}));
  server.on("POST", "/cut/messages",
            fake_anthropic::stream({fake_anthropic::message_start(5), fake_anthropic::text_start(0), fake_anthropic::text_delta(0, "half"), "data: {\"ty"}, 0,
                         1ms, Ending::close));
  struct Case {
    std::string base;
    std::string error;  // exact, or a prefix when `prefix`
    bool prefix = false;
    std::size_t events = 0;  // deltas sent before the failure
  };
  const std::vector<Case> cases = {
      {"/rejected",
       R"(anthropic chat m: HTTP 401 Unauthorized: {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"},
      {"/down", "anthropic chat m: HTTP 500 Internal Server Error: "},
      {"/overloaded", "Overloaded", false, 1},
      {"/bare", "anthropic error"},
      {"/garbled", openai_compat::json_error("{oops")},
      {"/args", openai_compat::json_error("{\"a\":")},
      {"/unfinished", "the reply ended before its end marker \"message_stop\"", false, 1},
      {"/cut", "reading the response from " + server.url() + "/cut/messages failed", true, 1},
  };
  for (const auto& c : cases) {
    auto result = chat(anthropic_at(server.url() + c.base));
    if (c.prefix)
      EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << c.base << ": " << result.error;
    else
      EXPECT_EQ(result.error, c.error) << c.base;
    EXPECT_EQ(result.events.size(), c.events) << c.base;
    for (const auto& e : result.events) EXPECT_TRUE(e.is<ChatEvent::Delta>()) << c.base;
  }
  auto unreachable = chat(anthropic_at(closed_port_url()));
  EXPECT_EQ(unreachable.error.rfind("request to http://127.0.0.1:", 0), 0u) << unreachable.error;
  EXPECT_TRUE(unreachable.events.empty());
}

TEST(AnthropicChat, ACharacterSplitBetweenReadsArrivesWhole) {
  FakeHttpServer server;
  std::string delta = fake_anthropic::text_delta(0, "Gr\xc3\xbc\xc3\x9f");
  std::size_t cut = delta.find('\xc3') + 1;  // between the two bytes of the first character
  server.on("POST", "/messages",
            Reply::stream({fake_anthropic::message_start(1) + fake_anthropic::text_start(0) + delta.substr(0, cut), delta.substr(cut),
                           fake_anthropic::block_stop(0) + fake_anthropic::message_stop()},
                          5ms, "text/event-stream"));
  auto result = chat(anthropic_at(server.url()));
  ASSERT_EQ(result.error, "");
  const std::vector<ChatEvent> expected = {ChatEvent(ChatEvent::Delta{"Gr\xc3\xbc\xc3\x9f"}),
                                           ChatEvent(ChatEvent::Done{1, std::nullopt})};
  EXPECT_EQ(result.events, expected);
}

TEST(AnthropicChat, AServerThatNeverAnswersEndsTheChatAtItsLimit) {
  FakeHttpServer server;
  server.on("POST", "/messages", Reply::silence());
  Anthropic::Limits quick;
  quick.chat_head = 300ms;
  auto result = chat(anthropic_at(server.url(), quick));
  EXPECT_EQ(result.error, "no answer to the chat request: timed out after 300 ms");
  EXPECT_TRUE(result.events.empty());
}

TEST(AnthropicChat, AGoneReceiverStopsTheReadingWithSuccess) {
  FakeHttpServer server;
  std::vector<std::string> events = {fake_anthropic::message_start(1), fake_anthropic::text_start(0)};
  // A minute of deltas, so the server is still writing when the reader
  // leaves, however slow the machine; leaving ends it at once.
  for (int i = 0; i < 12000; ++i) events.push_back(fake_anthropic::text_delta(0, "x"));
  server.on("POST", "/messages", Reply::stream(events, 5ms, "text/event-stream"));
  auto p = anthropic_at(server.url());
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

TEST(AnthropicHealth, StatusTexts) {
  FakeHttpServer server;
  server.on("GET", "/ok/models", fake_anthropic::model_list({{"claude-opus-4-1", "Claude Opus 4.1"}}));
  server.on("GET", "/k401/models", Reply::json(401, R"({"type":"error"})"));
  server.on("GET", "/k403/models", Reply::text(403, "forbidden"));
  server.on("GET", "/boom/models", Reply::text(529, "overloaded"));
  server.on("GET", "/slow/models", Reply::silence());
  Anthropic::Limits quick;
  quick.health = 300ms;
  struct Case {
    std::string base;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"/ok", std::nullopt},
      {"/k401", "API key rejected"},
      {"/k403", "HTTP 403 Forbidden"},
      {"/boom", "HTTP 529 <unknown status code>"},
  };
  // The servers that answer keep the default limit; only the stalled one
  // gets the short one, so a loaded machine cannot make an answer miss it.
  for (const auto& c : cases) {
    auto p = anthropic_at(server.url() + c.base);
    auto status = run([p]() { return p->health(); });
    EXPECT_EQ(status.online, !c.error) << c.base;
    EXPECT_EQ(status.error, c.error) << c.base;
    EXPECT_EQ(status.latency_ms.has_value(), !c.error) << c.base;
  }
  for (std::string base : {server.url() + "/slow", closed_port_url()}) {
    auto p = anthropic_at(base, quick);
    auto status = run([p]() { return p->health(); });
    EXPECT_FALSE(status.online);
    EXPECT_EQ(status.latency_ms, std::nullopt);
    ASSERT_TRUE(status.error);
    EXPECT_EQ(status.error->rfind("request to " + base + "/models failed", 0), 0u) << *status.error;
  }
  auto first = server.requests()[0];
  EXPECT_EQ(first.target, "/ok/models");
  EXPECT_EQ(first.header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(first.header("anthropic-version"), "2023-06-01");
}

TEST(AnthropicModels, ListsTheFirstPage) {
  FakeHttpServer server;
  server.on("GET", "/v1/models",
            Reply::json(200, R"({"data":[{"type":"model","id":"claude-opus-4-1","display_name":"Claude Opus 4.1"},)"
                             R"({"type":"model","id":"claude-3-haiku-20240307"},{"id":7},{"display_name":"x"}],)"
                             R"("has_more":true})"));
  auto p = anthropic_at(server.url() + "/v1");
  auto models = run([p]() { return p->models(); });
  auto info = [](std::string id, std::string name) {
    types::ModelInfo m;
    m.model_ref = {"a1", std::move(id)};
    m.display_name = std::move(name);
    m.caps = {true, true, true, 200000};
    m.locality = types::Locality::cloud;
    return m;
  };
  std::vector<types::ModelInfo> expected = {info("claude-opus-4-1", "Claude Opus 4.1"),
                                            info("claude-3-haiku-20240307", "claude-3-haiku-20240307")};
  EXPECT_EQ(models, expected);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/models?limit=100");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
}

TEST(AnthropicModels, OddListsFailuresAndAStalledServer) {
  FakeHttpServer server;
  server.on("GET", "/nodata/models", Reply::json(200, R"({"has_more":false})"));
  server.on("GET", "/notlist/models", Reply::json(200, R"({"data":{"id":"x"}})"));
  server.on("GET", "/html/models", Reply::text(200, "<html>portal</html>", "text/html"));
  server.on("GET", "/down/models", Reply::text(503, "maintenance"));
  server.on("GET", "/stalled/models", Reply::silence());
  Anthropic::Limits quick;
  quick.models = 300ms;
  auto list = [&](const std::string& base, Anthropic::Limits limits = {}) -> std::string {
    auto p = anthropic_at(server.url() + base, limits);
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
  // A server that accepts the request and never answers is given up on.
  std::string stalled = list("/stalled", quick);
  EXPECT_EQ(stalled.rfind("request to " + server.url() + "/stalled/models failed", 0), 0u) << stalled;
}

TEST(AnthropicProvider, TalksToTheServiceByDefault) {
  Anthropic p("a1", "Claude", "k");
  EXPECT_EQ(p.id(), "a1");
  EXPECT_EQ(p.label(), "Claude");
  EXPECT_EQ(p.kind(), types::ProviderKind::anthropic);
  runtime::HttpRequest request = p.req("GET", "/models");
  EXPECT_EQ(request.url, "https://api.anthropic.com/v1/models");
  const runtime::HttpHeaders headers = {{"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}};
  EXPECT_EQ(request.headers, headers);
}

}  // namespace
}  // namespace halvane::providers
