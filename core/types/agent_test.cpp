#include "types/agent.hpp"

#include <gtest/gtest.h>

#include "testing/error_of.hpp"

namespace halvane::types {
namespace {

TEST(Agent, DefaultAgentText) {
  EXPECT_EQ(Agent::default_agent().serialize(),
            R"({"id":"default","name":"Assistant","role":"General assistant",)"
            R"("description":"Routes every message to the best enabled model.","instructions":"","avatar":"",)"
            R"("color":"#305AFF","model":null,"tools":["files","web"],"auto_approve":[],"workspace":"",)"
            R"("department":"","created_at":0})");
}

TEST(Agent, NameAloneIsEnough) {
  auto a = Agent::deserialize(R"({"name":"Scout"})");
  Agent expected;
  expected.name = "Scout";
  EXPECT_EQ(a, expected);
}

TEST(Agent, RoundTrips) {
  Agent a = Agent::default_agent();
  a.id = "a18f";
  a.instructions = "Be brief.\n\"Quoted\"";
  a.avatar = "glyph:★";
  a.model = ModelRef{"p", "m"};
  a.auto_approve = {"write_file", "write_file"};
  a.workspace = "~/w";
  a.department = "Ops";
  a.created_at = -5;
  EXPECT_EQ(Agent::deserialize(a.serialize()), a);
  EXPECT_EQ(Agent::deserialize(nlohmann::json::parse(a.serialize())), a);
}

TEST(Agent, ReadingRules) {
  EXPECT_FALSE(Agent::deserialize(R"({"name":"n","model":null})").model);
  EXPECT_EQ(Agent::deserialize(R"({"name":"n","created_at":-5})").created_at, -5);
  EXPECT_EQ(Agent::deserialize(R"({"name":"n","whatever":{"a":[1,{"b":null}]}})").serialize(),
            Agent::deserialize(R"({"name":"n"})").serialize());
  auto pair = Agent::deserialize(R"(["x","Named"])");
  EXPECT_EQ(pair.id, "x");
  EXPECT_EQ(pair.name, "Named");
  EXPECT_TRUE(pair.tools.empty());

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `name` at line 1 column 2"},
      {R"({"id":"x"})", "missing field `name` at line 1 column 10"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","created_at":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 28"},
      {R"({"name":"a","created_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 44"},
      {R"({"name":"a","tools":"files"})", "invalid type: string \"files\", expected a sequence at line 1 column 27"},
      {"[]", "invalid length 1, expected struct Agent with 13 elements at line 1 column 2"},
      {R"(["x"])", "invalid length 1, expected struct Agent with 13 elements at line 1 column 5"},
      {R"(["","n","","","","","",null,[],[],"","",0,"extra"])", "trailing characters at line 1 column 43"},
      {"null", "invalid type: null, expected struct Agent at line 1 column 4"},
      {R"("Assistant")", "invalid type: string \"Assistant\", expected struct Agent at line 1 column 11"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(testing::error_of([&] { Agent::deserialize(text); }), error) << text;
  // Already parsed arguments keep the last occurrence of a key, and name no position.
  EXPECT_EQ(Agent::deserialize(nlohmann::json::parse(R"({"name":"a","name":"b"})")).name, "b");
  EXPECT_EQ(testing::error_of([] { Agent::deserialize(nlohmann::json::object()); }), "missing field `name`");
}

}  // namespace
}  // namespace halvane::types
