#include "router/reason.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "testing/router/test_models.hpp"

namespace halvane::router {
namespace {

TEST(Reason, PercentRoundsHalfToEven) {
  struct Case {
    float confidence;
    const char* text;
  };
  const Case cases[] = {{1.0f, "100"}, {0.125f, "12"}, {0.875f, "88"}, {0.375f, "38"},
                        {0.625f, "62"}, {0.87f, "87"},  {0.0f, "0"},    {0.004f, "0"}};
  for (const auto& c : cases) EXPECT_EQ(percent_text(c.confidence), c.text) << c.confidence;
}

TEST(Reason, DifficultyWordRoundsHalfAwayFromZero) {
  struct Case {
    float complexity;
    const char* word;
  };
  const Case cases[] = {
      {0.0f, "trivial"},   {0.49f, "trivial"}, {0.5f, "simple"},  {1.6f, "moderate"}, {2.49f, "moderate"},
      {2.5f, "hard"},      {3.49f, "hard"},    {3.5f, "expert"},  {4.0f, "expert"},   {7.3f, "expert"},
      {-1.0f, "trivial"},  {-0.6f, "trivial"}, {std::numeric_limits<float>::quiet_NaN(), "trivial"},
      {std::numeric_limits<float>::infinity(), "expert"},
  };
  for (const auto& c : cases) EXPECT_EQ(difficulty_word(c.complexity), c.word) << c.complexity;
}

TEST(Reason, Lines) {
  EXPECT_EQ(classified_reason(test::classification(types::Category::code, 0.87f, 1.6f), "Model A"),
            "code (87%), moderate \u2192 Model A");
  EXPECT_EQ(classified_reason(test::classification(types::Category::summarize_extract, 0.125f, 2.5f), "B"),
            "summarize_extract (12%), hard \u2192 B");
  EXPECT_EQ(unclassified_reason(false, "Model A"), "router model not installed \u2192 Model A");
  EXPECT_EQ(unclassified_reason(true, "Model A"), "classification failed \u2192 Model A");
}

}  // namespace
}  // namespace halvane::router
