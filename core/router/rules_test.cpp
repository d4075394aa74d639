#include "router/rules.hpp"

#include <gtest/gtest.h>

#include "testing/router/test_models.hpp"

namespace halvane::router {
namespace {

using test::ModelSpec;
using types::Role;

TEST(IsNonChat, NamePatternsInAnyCase) {
  struct Case {
    const char* id;
    bool non_chat;
  };
  const Case cases[] = {
      {"text-Embedding-3-small", true}, {"nomic-embed-text", true}, {"bge-RERANKER-v2", true},
      {"whisper-1", true},              {"tts-1-hd", true},         {"DALL-E-3", true},
      {"gpt-image-1", true},            {"image-gen-2", true},      {"omni-moderation-latest", true},
      {"llama3.1:8b", false},           {"imagen", false},          {"gpt-4o", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::is_non_chat(c.id), c.non_chat) << c.id;
}

TEST(Eligible, ContextLengthBoundary) {
  // 40000 content bytes across two messages need 2048 + 10000 tokens.
  types::ChatRequest r;
  r.messages.push_back(test::message(Role::system, std::string(15000, 'a')));
  r.messages.push_back(test::message(Role::user, std::string(25003, 'b')));  // the 3 extra bytes round away
  EXPECT_EQ(rules::needed_context(r), 12048u);
  std::vector<types::ModelInfo> models = {
      test::model(ModelSpec{.id = "exact", .context_len = 12048u}),
      test::model(ModelSpec{.id = "short", .context_len = 12047u}),
      test::model(ModelSpec{.id = "unknown"}),
  };
  EXPECT_EQ(test::keys(rules::eligible(r, models, types::Settings{})),
            (std::vector<std::string>{"p1/exact", "p1/unknown"}));
}

TEST(Eligible, EmptyRequestNeedsTheBaseContext) {
  types::ChatRequest r;
  EXPECT_EQ(rules::needed_context(r), 2048u);
  std::vector<types::ModelInfo> models = {test::model(ModelSpec{.id = "a", .context_len = 2048u}),
                                          test::model(ModelSpec{.id = "b", .context_len = 2047u})};
  EXPECT_EQ(test::keys(rules::eligible(r, models, types::Settings{})), (std::vector<std::string>{"p1/a"}));
}

TEST(Eligible, CapabilitiesAndSettings) {
  std::vector<types::ModelInfo> models = {
      test::model(ModelSpec{.provider = "p1", .id = "seeing"}),
      test::model(ModelSpec{.provider = "p1", .id = "blind", .vision = false}),
      test::model(ModelSpec{.provider = "p1", .id = "no-tools", .tools = false}),
      test::model(ModelSpec{.provider = "p1", .id = "switched-off"}),
      test::model(ModelSpec{.provider = "off", .id = "seeing"}),
      test::model(ModelSpec{.provider = "p1", .id = "text-embedding-3"}),
  };
  types::Settings s;
  s.disabled_models.insert("p1/switched-off");
  s.disabled_providers.insert("off");

  auto text_only = test::request("hi");
  EXPECT_EQ(test::keys(rules::eligible(text_only, models, s)),
            (std::vector<std::string>{"p1/seeing", "p1/blind", "p1/no-tools"}));

  // An image in an early message, from any role, still needs vision.
  types::ChatRequest with_image;
  with_image.messages.push_back(test::message(Role::assistant, "look", {"aGVsbG8="}));
  with_image.messages.push_back(test::message(Role::user, "and now?"));
  EXPECT_EQ(test::keys(rules::eligible(with_image, models, s)),
            (std::vector<std::string>{"p1/seeing", "p1/no-tools"}));

  types::ChatRequest with_tools = test::request("hi");
  types::ToolSpec tool;
  tool.name = "read_file";
  with_tools.tools.push_back(tool);
  EXPECT_EQ(test::keys(rules::eligible(with_tools, models, s)),
            (std::vector<std::string>{"p1/seeing", "p1/blind"}));
}

}  // namespace
}  // namespace halvane::router
