// Streams as real OpenAI-compatible servers send them (fixtures in
// testing/openai_streams, one per server and trait), replayed through the
// provider against a fake server.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/openai_compat.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/provider_chat.hpp"

namespace halvane::providers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Ending;
using testing::FakeHttpServer;
using testing::Reply;
using types::ChatEvent;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(HALVANE_SOURCE_DIR) + "/testing/openai_streams/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ChatEvent delta(std::string text) { return ChatEvent(ChatEvent::Delta{std::move(text)}); }
ChatEvent thinking(std::string text) { return ChatEvent(ChatEvent::Thinking{std::move(text)}); }
ChatEvent call(std::string id, std::string name, json input) {
  return ChatEvent(ChatEvent::ToolCall{{std::move(id), std::move(name), std::move(input)}});
}
ChatEvent done(std::optional<std::uint32_t> in = std::nullopt, std::optional<std::uint32_t> out = std::nullopt) {
  return ChatEvent(ChatEvent::Done{in, out});
}

const std::string no_end_marker = "the reply ended before its end marker \"data: [DONE]\"";

TEST(OpenAiStreams, RealServersReplayToTheirEvents) {
  struct Case {
    std::string fixture;
    std::vector<ChatEvent> events;
    std::string error;  // empty: the chat succeeds
  };
  const std::vector<Case> cases = {
      // Complete without [DONE]: the transfer ended cleanly after a finish reason.
      {"llamacpp_text_without_done.sse", {delta("Hel"), delta("lo"), delta("!"), done(12, 3)}, ""},
      {"llamacpp_reasoning_with_done.sse", {thinking("Think"), thinking("ing."), delta("Answer"), done(9, 4)}, ""},
      {"llamacpp_tool_call_split.sse", {call("call_ab12", "get_weather", {{"city", "Paris"}}), done(80, 11)}, ""},
      {"vllm_usage_in_empty_choices.sse", {delta("Bonjour"), delta(" !"), done(26, 3)}, ""},
      {"vllm_two_tool_calls.sse",
       {call("chatcmpl-tool-1", "read_file", {{"path", "a.txt"}}), call("chatcmpl-tool-2", "read_file", {{"path", "b.txt"}}),
        done()},
       ""},
      {"vllm_error_mid_stream.sse", {delta("Par")}, "The model ran out of KV cache."},
      // Fragments without an index each open a call of their own.
      {"ollama_v1_tool_calls_without_index.sse",
       {call("call_x1", "get_weather", {{"city", "Oslo"}}), call("call_x2", "get_time", {{"zone", "CET"}}), done()},
       ""},
      {"tgi_no_space_without_done.sse", {delta("Deep"), delta(" learning"), delta("."), done()}, ""},
      // Its error is a text, not an object with a message: not read, and the
      // stream then ends unfinished.
      {"tgi_error_text_mid_stream.sse", {delta("Deep")}, no_end_marker},
      {"openrouter_keepalive_comments.sse", {delta("Hi"), delta(" there"), done(7, 2)}, ""},
      {"openrouter_error_mid_stream.sse", {delta("Part")}, "Provider disconnected unexpectedly"},
      {"llama_cpp_python_crlf_lines.sse", {delta("Ok"), done()}, ""},
      // Usage inside "x_groq" is not read.
      {"groq_usage_in_x_groq.sse", {delta("Fast"), done()}, ""},
      {"lmstudio_ended_without_finish.sse", {delta("Half")}, no_end_marker},
  };
  for (const auto& c : cases) {
    const std::string body = fixture(c.fixture);
    ASSERT_FALSE(body.empty()) << c.fixture;
    FakeHttpServer server;
    // In pieces of 7 bytes, so that lines and characters arrive split.
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < body.size(); at += 7) pieces.push_back(body.substr(at, 7));
    server.on("POST", "/v1/chat/completions", Reply::stream(pieces, 0ms, "text/event-stream"));
    auto result = testing::chat(std::make_shared<OpenAiCompat>("p1", "Server", server.url() + "/v1", std::nullopt));
    EXPECT_EQ(result.error, c.error) << c.fixture;
    EXPECT_EQ(result.events, c.events) << c.fixture;
  }
}

TEST(OpenAiStreams, AConnectionCutAfterAFinishReasonStaysAnError) {
  FakeHttpServer server;
  server.on("POST", "/v1/chat/completions",
            Reply::stream({fixture("llamacpp_text_without_done.sse")}, 0ms, "text/event-stream")
                .ending_with(Ending::close));
  auto result = testing::chat(std::make_shared<OpenAiCompat>("p1", "Server", server.url() + "/v1", std::nullopt));
  EXPECT_EQ(result.error.rfind("reading the response from " + server.url() + "/v1/chat/completions failed", 0), 0u)
      << result.error;
  EXPECT_EQ(result.events, (std::vector<ChatEvent>{delta("Hel"), delta("lo"), delta("!")}));
}

}  // namespace
}  // namespace halvane::providers
