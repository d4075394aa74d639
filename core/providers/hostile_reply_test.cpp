// Replies a hostile or broken server may send, fed through each HTTP
// provider's whole chat path: every one ends as a clear provider error (or a
// harmless event), never as a crash or a JSON library exception.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/anthropic.hpp"
#include "providers/ollama.hpp"
#include "providers/openai_compat.hpp"
#include "providers/openai_stream.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/provider_chat.hpp"
#include "util/json_text.hpp"

namespace halvane::providers {
namespace {

using testing::FakeHttpServer;
using testing::Reply;
using types::ChatEvent;
using namespace std::chrono_literals;

// Tool-call arguments nested this deep once overflowed the stack when the
// event was written.
constexpr std::size_t deep = 100000;

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string deep_openai_body(std::size_t levels = deep) {
  return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"x\","
         "\"arguments\":\"" +
         nested(levels) + "\"}}]}}]}\n\ndata: [DONE]\n\n";
}

std::string deep_anthropic_body(std::size_t levels = deep) {
  return "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t1\","
         "\"name\":\"x\",\"input\":{}}}\n\n"
         "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_delta\","
         "\"partial_json\":\"" +
         nested(levels) +
         "\"}}\n\n"
         "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
         "data: {\"type\":\"message_stop\"}\n\n";
}

// Ollama's arguments are inline JSON: the whole line is too deep to read.
std::string deep_ollama_line() {
  return "{\"message\":{\"role\":\"assistant\",\"content\":\"\",\"tool_calls\":[{\"function\":{\"name\":\"x\","
         "\"arguments\":" +
         nested(deep) + "}}]},\"done\":false}";
}

// Ollama's arguments as a string, the form some servers send.
std::string ollama_text_arguments_body(std::size_t levels) {
  return "{\"message\":{\"role\":\"assistant\",\"content\":\"\",\"tool_calls\":[{\"function\":{\"name\":\"x\","
         "\"arguments\":\"" +
         nested(levels) + "\"}}]},\"done\":false}\n{\"done\":true}\n";
}

struct Target {
  const char* name;
  const char* path;
  std::function<std::shared_ptr<const Provider>(const std::string& url)> make;
};

const Target openai{"openai", "/v1/chat/completions", [](const std::string& url) {
                      return std::make_shared<OpenAiCompat>("p1", "Test", url + "/v1", std::nullopt);
                    }};
const Target anthropic{"anthropic", "/v1/messages", [](const std::string& url) {
                         return std::make_shared<Anthropic>("a1", "Claude", "sk-ant-test", Anthropic::Limits{},
                                                            url + "/v1");
                       }};
const Target ollama{"ollama", "/api/chat",
                    [](const std::string& url) { return std::make_shared<Ollama>("o1", "Ollama", url); }};

testing::ChatResult chat_with(const Target& target, std::string body) {
  FakeHttpServer server;
  server.on("POST", target.path, Reply::text(200, std::move(body), "text/event-stream"));
  return testing::chat(target.make(server.url()));
}

TEST(HostileReplies, DeeplyNestedToolArgumentsNeverOverflowTheStack) {
  const std::string too_deep = openai_compat::json_error(nested(deep));
  ASSERT_EQ(too_deep.rfind("recursion limit exceeded", 0), 0u) << too_deep;
  struct Case {
    const Target& target;
    std::string body;
    std::string error;  // the provider's error; empty: the chat succeeds
  };
  const std::vector<Case> cases = {
      // Arguments that do not read as JSON reach the tool as their text.
      {openai, deep_openai_body(), ""},
      {anthropic, deep_anthropic_body(), "the tool call's input nests deeper than 125 levels"},
      {ollama, deep_ollama_line() + "\n{\"done\":true}\n", openai_compat::json_error(deep_ollama_line())},
  };
  for (const auto& c : cases) {
    auto result = chat_with(c.target, c.body);
    if (c.error.empty()) {
      EXPECT_EQ(result.error, "") << c.target.name;
    } else {
      EXPECT_EQ(result.error, c.error) << c.target.name;
    }
    // Writing every event (as the engine and the UI do) must not recurse
    // per level either.
    for (const auto& event : result.events) EXPECT_FALSE(halvane::json::write(event.to_json()).empty()) << c.target.name;
  }
}

TEST(HostileReplies, ToolInputsNestOnlyAsDeepAsAStoredReplyCanHold) {
  // Stored steps hold the input three levels down, and a stored record is
  // read to json::max_depth: a deeper input once made its chat unreadable.
  constexpr std::size_t limit = types::ToolCall::max_input_depth;
  ASSERT_EQ(limit, halvane::json::max_depth - 3);
  struct Case {
    const Target& target;
    std::string body;
    std::string error;
    bool parsed;  // the input is the value; otherwise its text, or the error
  };
  const std::vector<Case> cases = {
      {openai, deep_openai_body(limit), "", true},
      {openai, deep_openai_body(limit + 1), "", false},
      {anthropic, deep_anthropic_body(limit), "", true},
      {anthropic, deep_anthropic_body(limit + 1), "the tool call's input nests deeper than 125 levels", false},
      {ollama, ollama_text_arguments_body(limit), "", true},
      {ollama, ollama_text_arguments_body(limit + 1), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target.name) + (c.parsed ? " at the limit" : " past it"));
    auto result = chat_with(c.target, c.body);
    EXPECT_EQ(result.error, c.error);
    if (!c.error.empty()) continue;
    const types::ToolCall* call = nullptr;
    for (const auto& event : result.events)
      if (const auto* e = event.get<ChatEvent::ToolCall>()) call = &e->call;
    ASSERT_NE(call, nullptr);
    if (c.parsed) {
      EXPECT_TRUE(call->input.is_array());
    } else {
      EXPECT_EQ(call->input, nlohmann::json(nested(limit + 1)));
    }
  }
}

TEST(HostileReplies, ANonTextTypeIsIgnoredNotALibraryError) {
  // Types that are not text are types not listed; the reply then lacks its
  // end marker, which is the provider's own error.
  const std::vector<std::string> bodies = {
      "data:{\"type\":\"content_block_delta\",\"delta\":{\"type\":{}}}\n\n",
      "data:{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":[1]}}\n\n",
      "data:{\"type\":7}\n\n",
  };
  for (const auto& body : bodies) {
    auto result = chat_with(anthropic, body);
    EXPECT_EQ(result.error, "the reply ended before its end marker \"message_stop\"") << body;
    EXPECT_TRUE(result.events.empty()) << body;
  }
}

}  // namespace
}  // namespace halvane::providers
