#include "providers/model_names.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "providers/call_id.hpp"
#include "providers/presets.hpp"
#include "testing/call_ids.hpp"
#include "testing/locale.hpp"

namespace halvane::providers {
namespace {

using testing::call_id_shape;

void check_sizes() {
  struct Case {
    const char* name;
    std::optional<float> size;
  };
  const Case cases[] = {
      {"llama-3.1-70b-instruct", 70.f}, {"qwen3-30b-a3b", 30.f}, {"deepseek-r1:1.5b", 1.5f},
      {"Mixtral-8x7B", 7.f},            {"model-1b-2b", 2.f},     {"70B", 70.f},
      {"qwen2.5-coder:32b", 32.f},      {"llama3.2b", std::nullopt}, {"bge-m3", std::nullopt},
      {"gpt-4o", std::nullopt},         {"embed", std::nullopt},  {"x-1.2.3b", std::nullopt},
      {"x-.b", std::nullopt},           {"x-.5b", 0.5f},          {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(params_from_name(c.name), c.size) << c.name;
}

TEST(ParamsFromName, ReadsTheLargestSize) { check_sizes(); }

// "deepseek-r1:1.5b" stays 1.5 billion parameters where strtof would stop
// at the full stop and read 1.
TEST(GermanLocale, ModelNameSizesReadAsInC) {
  halvane::testing::GermanLocale german;
  ASSERT_TRUE(german.active());
  check_sizes();
}

TEST(NewCallId, HasTheTimeAndACounterThatDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = new_call_id();
    EXPECT_TRUE(call_id_shape(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  auto a = new_call_id_at(255), b = new_call_id_at(255);
  EXPECT_EQ(a.rfind("call_ff_", 0), 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(new_call_id_at(-5).rfind("call_0_", 0), 0u);
}

TEST(Presets, SevenInOrder) {
  const auto& p = openai_compat_presets();
  ASSERT_EQ(p.size(), 7u);
  EXPECT_EQ(p[0].name, "OpenAI");
  EXPECT_EQ(p[3].name, "Nous Portal (Hermes)");
  EXPECT_EQ(p[4].base_url, "http://localhost:1234/v1");
  EXPECT_EQ(p[6].name, "vLLM");
}

}  // namespace
}  // namespace halvane::providers
