#include "types/event.hpp"

#include <gtest/gtest.h>

#include "testing/error_of.hpp"

namespace halvane::types {
namespace {

RouteDecision decision() {
  RouteDecision d;
  d.chosen = {"ollama", "qwen3:8b"};
  d.chosen_name = "Qwen3 8B";
  d.fallbacks = {{"anthropic", "claude-haiku"}};
  d.classification = Classification{Category::code, 0.87f, 1.6f, "vorla", 42};
  d.reason = "code (87%) → Qwen3 8B";
  return d;
}

TEST(ChatEvent, ExactTextOfEveryVariant) {
  const std::vector<std::pair<ChatEvent, std::string>> cases = {
      {ChatEvent::Routed{decision()},
       R"({"type":"routed","decision":{"chosen":{"provider_id":"ollama","model":"qwen3:8b"},"chosen_name":"Qwen3 8B",)"
       R"("fallbacks":[{"provider_id":"anthropic","model":"claude-haiku"}],)"
       R"("classification":{"category":"code","confidence":0.87,"complexity":1.6,"backend":"vorla","latency_ms":42},)"
       R"("reason":"code (87%) → Qwen3 8B","pinned":false}})"},
      {ChatEvent::Delta{"Hel"}, R"({"type":"delta","text":"Hel"})"},
      {ChatEvent::Thinking{"hmm"}, R"({"type":"thinking","text":"hmm"})"},
      {ChatEvent::Fallback{{"a", "1"}, {"b", "2"}, "HTTP 500"},
       R"({"type":"fallback","from":{"provider_id":"a","model":"1"},"to":{"provider_id":"b","model":"2"},"error":"HTTP 500"})"},
      {ChatEvent::ToolCall{ToolCall{"c1", "write", {{"path", "x"}, {"content", "y"}}}},
       R"({"type":"tool_call","call":{"id":"c1","name":"write","input":{"content":"y","path":"x"}}})"},
      {ChatEvent::ToolApproval{"c1"}, R"({"type":"tool_approval","call_id":"c1"})"},
      {ChatEvent::ToolResult{"c1", "ok", false}, R"({"type":"tool_result","call_id":"c1","output":"ok","is_error":false})"},
      {ChatEvent::Notice{"note"}, R"({"type":"notice","message":"note"})"},
      {ChatEvent::Memory{3, true}, R"({"type":"memory","chunks":3,"compressing":true})"},
      {ChatEvent::Done{}, R"({"type":"done","input_tokens":null,"output_tokens":null})"},
      {ChatEvent::Done{15, std::nullopt}, R"({"type":"done","input_tokens":15,"output_tokens":null})"},
      {ChatEvent::Error{"boom"}, R"({"type":"error","message":"boom"})"},
  };
  for (const auto& [event, text] : cases) {
    EXPECT_EQ(event.serialize(), text);
    EXPECT_EQ(ChatEvent::deserialize(text), event) << text;
    EXPECT_EQ(event.type(), std::string(text.substr(9, text.find('"', 9) - 9)));
  }
}

TEST(ChatEvent, ReaderRefusesUnknownTypes) {
  EXPECT_EQ(testing::error_of([] { ChatEvent::deserialize(R"({"type":"Delta","text":"x"})"); }).substr(0, 33),
            "unknown variant `Delta`, expected");
  EXPECT_EQ(testing::error_of([] { ChatEvent::deserialize(R"({"type":"memory","chunks":-1,"compressing":true})"); }),
            "invalid value: integer `-1`, expected u32 at line 1 column 48");
}

}  // namespace
}  // namespace halvane::types
