#include "types/chat.hpp"

#include <gtest/gtest.h>

#include "testing/error_of.hpp"
#include "util/json_text.hpp"

namespace halvane::types {
namespace {

ChatMessage msg(Role role, std::string content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

TEST(ChatRequest, LastUserText) {
  ChatRequest r;
  EXPECT_EQ(r.last_user_text(), "");
  r.messages = {msg(Role::user, "a"), msg(Role::assistant, "b")};
  EXPECT_EQ(r.last_user_text(), "a");
  r.messages.push_back(msg(Role::user, "c"));
  r.messages.push_back(msg(Role::tool, "d"));
  EXPECT_EQ(r.last_user_text(), "c");
  r.messages = {msg(Role::system, "s"), msg(Role::assistant, "x")};
  EXPECT_EQ(r.last_user_text(), "");
}

TEST(Role, ReadsExactNamesOnly) {
  EXPECT_EQ(record::read_text(R"("assistant")", record::read_enum<Role>), Role::assistant);
  EXPECT_EQ(to_json(Role::tool), "tool");
  EXPECT_EQ(testing::error_of([] { record::read_text(R"("User")", record::read_enum<Role>); }),
            "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 6");
}

TEST(ToolCall, InputKeysAreWrittenSorted) {
  auto call = ToolCall::deserialize(R"({"id":"c1","name":"read","input":{"b":1,"a":{"z":0,"y":[]}}})");
  EXPECT_EQ(call.serialize(), R"({"id":"c1","name":"read","input":{"a":{"y":[],"z":0},"b":1}})");
  auto null_input = ToolCall::deserialize(R"({"id":"c","name":"n","input":null})");
  EXPECT_TRUE(null_input.input.is_null());
  EXPECT_EQ(testing::error_of([] { ToolCall::deserialize(R"({"id":"c","name":"n"})"); }),
            "missing field `input` at line 1 column 21");
  EXPECT_EQ(testing::error_of([] { ToolCall::deserialize("[]"); }),
            "invalid length 0, expected struct ToolCall with 3 elements at line 1 column 2");
}

TEST(ToolSpec, WritesInFieldOrder) {
  ToolSpec spec{"read_file", "Reads a file.", {{"type", "object"}, {"properties", nlohmann::json::object()}}};
  EXPECT_EQ(json::write(spec.to_json()),
            R"({"name":"read_file","description":"Reads a file.","input_schema":{"properties":{},"type":"object"}})");
  EXPECT_EQ(record::read_value(nlohmann::json(spec.to_json()), ToolSpec::read), spec);
}

TEST(RunStep, WritesAllKeysKindFirst) {
  RunStep text = RunStep::Text{"hello"};
  EXPECT_EQ(text.serialize(), R"({"kind":"text","text":"hello"})");
  RunStep tool = RunStep::Tool{ToolCall{"c1", "ls", {{"path", "."}}}, "a\nb", true, false};
  EXPECT_EQ(tool.serialize(),
            R"({"kind":"tool","call":{"id":"c1","name":"ls","input":{"path":"."}},"output":"a\nb","is_error":true,"denied":false})");
  EXPECT_EQ(RunStep::deserialize(text.serialize()), text);
  EXPECT_EQ(RunStep::deserialize(tool.serialize()), tool);
}

TEST(RunStep, Reading) {
  auto step = RunStep::deserialize(R"({"call":{"id":"c","name":"n","input":{}},"output":"o","is_error":false,"kind":"tool"})");
  ASSERT_TRUE(step.tool());
  EXPECT_FALSE(step.tool()->denied);
  EXPECT_EQ(json::write(step.to_json()),
            R"({"kind":"tool","call":{"id":"c","name":"n","input":{}},"output":"o","is_error":false,"denied":false})");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"image","text":"x"})", "unknown variant `image`, expected `text` or `tool` at line 1 column 15"},
      {R"({"kind":"Text","text":"x"})", "unknown variant `Text`, expected `text` or `tool` at line 1 column 14"},
      {R"({"text":"x"})", "missing field `kind` at line 1 column 12"},
      {R"({"kind":"text"})", "missing field `text` at line 1 column 15"},
      {R"({"kind":"text","text":5})", "invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"kind":"tool","output":"o","is_error":false})", "missing field `call` at line 1 column 45"},
      {R"({"kind":"tool","call":"x","output":"o","is_error":false})",
       "invalid type: string \"x\", expected struct ToolCall at line 1 column 56"},
      {R"({"kind":"tool","call":{"id":"c","name":"n","input":{}},"output":"o","is_error":false,"denied":null})",
       "invalid type: null, expected a boolean at line 1 column 99"},
      {"5", "invalid type: integer `5`, expected internally tagged enum RunStep at line 1 column 1"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(testing::error_of([&] { RunStep::deserialize(text); }), error) << text;
}

}  // namespace
}  // namespace halvane::types
