#include "types/settings.hpp"

#include <gtest/gtest.h>

#include "testing/error_of.hpp"

namespace halvane::types {
namespace {

TEST(Settings, EmptyObjectGivesDefaultsAndWritesAllKeys) {
  auto s = Settings::deserialize("{}");
  EXPECT_EQ(s, Settings{});
  EXPECT_TRUE(s.prefer_local);
  EXPECT_EQ(s.search_provider, SearchProvider::auto_);
  EXPECT_EQ(s.approval_mode, ApprovalMode::ask_changes);
  EXPECT_EQ(s.compress_after_tokens, 20000u);
  EXPECT_EQ(s.serialize(),
            R"({"disabled_providers":[],"disabled_models":[],"prefer_local":true,"category_preferences":{},)"
            R"("search_provider":"auto","searxng_url":null,"approval_mode":"ask_changes",)"
            R"("compress_after_tokens":20000,"compression_model":null})");
}

TEST(Settings, SetsAndMapsKeepTheirOrder) {
  auto s = Settings::deserialize(
      R"({"disabled_models":["b/x","a/y","b/x"],"category_preferences":{"general":["g"],"code":["c2","c1"],"general":["g2"]},"ignored":1})");
  EXPECT_EQ(s.serialize(),
            R"({"disabled_providers":[],"disabled_models":["a/y","b/x"],"prefer_local":true,)"
            R"("category_preferences":{"code":["c2","c1"],"general":["g2"]},"search_provider":"auto",)"
            R"("searxng_url":null,"approval_mode":"ask_changes","compress_after_tokens":20000,"compression_model":null})");
}

TEST(Settings, RoundTrip) {
  Settings s;
  s.disabled_providers = {"p2", "p1"};
  s.disabled_models = {"p3/m"};
  s.prefer_local = false;
  s.category_preferences[Category::creative] = {"x/y"};
  s.search_provider = SearchProvider::searxng;
  s.searxng_url = "http://127.0.0.1:8888";
  s.approval_mode = ApprovalMode::auto_;
  s.compress_after_tokens = 0;
  s.compression_model = ModelRef{"p", "m"};
  EXPECT_EQ(Settings::deserialize(s.serialize()), s);
  EXPECT_EQ(Settings::deserialize(nlohmann::json::parse(s.serialize())), s);
}

TEST(Settings, ReadingRules) {
  EXPECT_EQ(Settings::deserialize(R"({"search_provider":"duck_duck_go"})").search_provider, SearchProvider::auto_);
  EXPECT_EQ(Settings::deserialize(R"({"compress_after_tokens":4294967295})").compress_after_tokens, 4294967295u);
  EXPECT_EQ(Settings::deserialize(R"({"searxng_url":null,"compression_model":null})"), Settings{});

  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"approval_mode":"never"})",
       "unknown variant `never`, expected one of `ask_all`, `ask_changes`, `ask_critical`, `auto` at line 1 column 24"},
      {R"({"approval_mode":null})", "expected value at line 1 column 18"},
      {R"({"search_provider":"google"})",
       "unknown variant `google`, expected one of `auto`, `ollama`, `tavily`, `brave`, `searxng` at line 1 column 27"},
      {R"({"compress_after_tokens":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 27"},
      {R"({"compress_after_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {R"({"prefer_local":null})", "invalid type: null, expected a boolean at line 1 column 20"},
      {R"({"disabled_models":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"category_preferences":{"Code":[]}})",
       "unknown variant `Code`, expected one of `code`, `math_reasoning`, `creative`, `summarize_extract`, `general` "
       "at line 1 column 31"},
      {R"({"prefer_local":true,"prefer_local":false})", "duplicate field `prefer_local` at line 1 column 35"},
      {R"({"compression_model":{"provider_id":"p"}})", "missing field `model` at line 1 column 40"},
      {"[1]", "invalid type: integer `1`, expected a sequence at line 1 column 2"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(testing::error_of([&] { Settings::deserialize(text); }), error) << text;
  // An already parsed argument keeps the last of a repeated key.
  EXPECT_FALSE(Settings::deserialize(nlohmann::json::parse(R"({"prefer_local":true,"prefer_local":false})")).prefer_local);
}

TEST(Settings, IsEnabled) {
  Settings s;
  s.disabled_providers = {"p1"};
  s.disabled_models = {"p2/m1"};
  EXPECT_FALSE(s.is_enabled({"p1", "anything"}));
  EXPECT_FALSE(s.is_enabled({"p2", "m1"}));
  EXPECT_TRUE(s.is_enabled({"p2", "m2"}));
  EXPECT_TRUE(s.is_enabled({"P1", "x"}));
  EXPECT_TRUE(s.is_enabled({"p3", "m1"}));
}

}  // namespace
}  // namespace halvane::types
