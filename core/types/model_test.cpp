#include "types/model.hpp"

#include <cmath>
#include <unordered_map>

#include <gtest/gtest.h>

#include "testing/error_of.hpp"
#include "util/json_text.hpp"

namespace halvane::types {
namespace {

TEST(ModelRef, KeyJoinsWithoutEscaping) {
  EXPECT_EQ((ModelRef{"p1", "m1"}).key(), "p1/m1");
  EXPECT_EQ((ModelRef{"or", "meta/llama"}).key(), "or/meta/llama");
}

TEST(ModelRef, KeysHashMaps) {
  std::unordered_map<ModelRef, int> failures;
  failures[{"p", "a/b"}] = 1;
  failures[{"p/a", "b"}] = 2;  // same key text, different model
  EXPECT_EQ(failures.size(), 2u);
  EXPECT_EQ((failures[{"p", "a/b"}]), 1);
}

TEST(ModelRef, ReadsAndWrites) {
  ModelRef r{"p1", "m1"};
  EXPECT_EQ(r.serialize(), R"({"provider_id":"p1","model":"m1"})");
  EXPECT_EQ(ModelRef::deserialize(r.serialize()), r);
  EXPECT_EQ(ModelRef::deserialize(R"({"model":"m1","extra":[1],"provider_id":"p1"})"), r);
  EXPECT_EQ(ModelRef::deserialize(nlohmann::json{{"provider_id", "p1"}, {"model", "m1"}}), r);
}

TEST(ModelRef, ReaderErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"provider_id":"p1"})", "missing field `model` at line 1 column 20"},
      {R"({"provider_id":"p1","model":"a","model":"b"})", "duplicate field `model` at line 1 column 39"},
      {R"({"provider_id":1,"model":"m"})", "invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"("p1/m1")", "invalid type: string \"p1/m1\", expected struct ModelRef at line 1 column 7"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(testing::error_of([&] { ModelRef::deserialize(text); }), error) << text;
  EXPECT_EQ(testing::error_of([] { ModelRef::deserialize(nlohmann::json{{"provider_id", "p"}}); }),
            "missing field `model`");
}

TEST(ModelInfo, WritesFlatFieldsInOrder) {
  ModelInfo m;
  m.model_ref = {"ollama", "qwen3:8b"};
  m.display_name = "Qwen3 8B";
  m.caps = {.vision = false, .tools = true, .thinking = true, .context_len = 40960};
  m.locality = Locality::local;
  m.params_b = 8.2f;
  m.size_bytes = 5200000000ull;
  m.loaded = true;
  EXPECT_EQ(json::write(m.to_json()),
            R"({"provider_id":"ollama","model":"qwen3:8b","display_name":"Qwen3 8B",)"
            R"("caps":{"vision":false,"tools":true,"thinking":true,"context_len":40960},)"
            R"("locality":"local","params_b":8.2,"size_bytes":5200000000,"loaded":true})");
  m.caps.context_len.reset();
  m.params_b = std::nanf("");
  m.size_bytes.reset();
  m.locality = Locality::cloud;
  auto o = m.to_json();
  EXPECT_TRUE(o["caps"]["context_len"].is_null());
  EXPECT_TRUE(o["params_b"].is_null());
  EXPECT_TRUE(o["size_bytes"].is_null());
  EXPECT_EQ(o["locality"], "cloud");
}

TEST(ProviderStatus, OfflineCarriesTheErrorText) {
  auto s = ProviderStatus::offline(std::runtime_error("connection refused"));
  EXPECT_EQ(s.serialize(), R"({"online":false,"latency_ms":null,"error":"connection refused"})");
  ProviderStatus up{.online = true, .latency_ms = 12, .error = std::nullopt};
  EXPECT_EQ(up.serialize(), R"({"online":true,"latency_ms":12,"error":null})");
}

TEST(ProviderKind, Names) {
  const std::vector<std::pair<ProviderKind, std::string>> cases = {
      {ProviderKind::ollama, "ollama"},     {ProviderKind::open_ai_compat, "open_ai_compat"},
      {ProviderKind::anthropic, "anthropic"}, {ProviderKind::cli_agent, "cli_agent"},
      {ProviderKind::orvix, "orvix"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(to_json(kind), name);
}

}  // namespace
}  // namespace halvane::types
