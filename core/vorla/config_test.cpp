#include "vorla/config.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/error_of.hpp"
#include "util/error.hpp"

namespace halvane::vorla {
namespace {

using ::testing::HasSubstr;

std::string parse_error(const std::string& text) {
  return halvane::testing::error_of([&] { VorlaConfig::from_json(text); });
}

TEST(VorlaConfig, EmptyObjectGivesTheDefaults) {
  const VorlaConfig c = VorlaConfig::from_json("{}");
  EXPECT_EQ(c.max_len, 512u);
  EXPECT_EQ(c.head_max_len, 192u);
  EXPECT_EQ(c.temperature, (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
  EXPECT_TRUE(c.temperature_by_options.empty());
}

TEST(VorlaConfig, ReadsEveryFieldAndIgnoresUnknownKeys) {
  const VorlaConfig c = VorlaConfig::from_json(
      R"({"max_len": 256, "head_max_len": 64, "temperature": [0.8, 1.2, 7], "temperature_by_options":
          {"choice:3-5": 2.5, "anything": 3}, "labels": ["x"], "version": 2})");
  EXPECT_EQ(c.max_len, 256u);
  EXPECT_EQ(c.head_max_len, 64u);
  EXPECT_EQ(c.temperature, (std::array<float, 3>{0.8f, 1.2f, 7.0f}));
  EXPECT_EQ(c.temperature_by_options, (std::map<std::string, float>{{"anything", 3.0f}, {"choice:3-5", 2.5f}}));
}

TEST(VorlaConfig, ArrayFormReadsByPositionWithDefaultsForTheRest) {
  const VorlaConfig c = VorlaConfig::from_json("[300, 100]");
  EXPECT_EQ(c.max_len, 300u);
  EXPECT_EQ(c.head_max_len, 100u);
  EXPECT_EQ(c.temperature, (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
  const VorlaConfig full = VorlaConfig::from_json(R"([1, 2, [3, 4, 5], {"score:2": 0.7}])");
  EXPECT_EQ(full.temperature, (std::array<float, 3>{3.0f, 4.0f, 5.0f}));
  EXPECT_EQ(full.temperature_by_options.at("score:2"), 0.7f);
}

TEST(VorlaConfig, RejectsMalformedRecords) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"temperature": [1.0, 1.0]})", "invalid length 2, expected an array of length 3"},
      {R"({"temperature": [1, 1, 1, 1]})", "invalid length 4, expected an array of length 3"},
      {R"({"max_len": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"head_max_len": 12.5})", "invalid type: floating point `12.5`, expected u64"},
      {R"({"max_len": "512"})", "invalid type: string \"512\", expected u64"},
      {R"({"max_len": 1, "max_len": 2})", "duplicate field `max_len`"},
      {R"({"temperature_by_options": {"score:2": 1, "score:2": 2}})", "duplicate key `score:2`"},
      {R"({"temperature_by_options": [1]})", "invalid type: sequence, expected a map"},
      {R"({"temperature": [1, "x", 1]})", "invalid type: string \"x\", expected f32"},
      {R"("text")", "invalid type: string \"text\", expected struct VorlaConfig"},
      {R"([1, 2, [1, 1, 1], {}, 5])", "trailing characters at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_THAT(parse_error(c.text), HasSubstr(c.error)) << c.text;
  EXPECT_EQ(parse_error("{"), "EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(parse_error(R"({"max_len": -1})"), "invalid value: integer `-1`, expected u64 at line 1 column 14");
}

TEST(VorlaConfig, TooLargeFloatReadsAsInfinity) {
  const VorlaConfig c = VorlaConfig::from_json(R"({"temperature": [1e39, 3.4028235e38, 1]})");
  EXPECT_TRUE(std::isinf(c.temperature[0]));
  EXPECT_EQ(c.temperature[1], std::numeric_limits<float>::max());
}

TEST(TemperatureFor, OptionCountBuckets) {
  struct Case {
    std::size_t options;
    const char* bucket;
  } cases[] = {{0, "2"}, {1, "2"}, {2, "2"}, {3, "3-5"}, {5, "3-5"}, {6, "6-10"}, {10, "6-10"}, {11, "11+"}, {40, "11+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(option_bucket(c.options), c.bucket) << c.options;
    // Each bucket's override reaches exactly the counts in that bucket.
    VorlaConfig config;
    config.temperature_by_options["score:" + std::string(c.bucket)] = 3.0f;
    EXPECT_EQ(config.temperature_for(QuestionKind::score, c.options), 3.0f) << c.options;
    EXPECT_EQ(config.temperature_for(QuestionKind::choice, c.options), 1.0f) << c.options;
  }
}

TEST(TemperatureFor, OverrideIsPerKindAndBucket) {
  VorlaConfig c = VorlaConfig::from_json(R"({"temperature": [0.8, 1.2, 7], "temperature_by_options":
      {"choice:3-5": 2.0, "Choice:6-10": 4.0, "choice: 2": 4.0}})");
  EXPECT_EQ(c.temperature_for(QuestionKind::choice, 5), 2.0f);
  EXPECT_EQ(c.temperature_for(QuestionKind::score, 5), 1.2f);
  EXPECT_EQ(c.temperature_for(QuestionKind::choice, 7), 0.8f);  // keys are compared exactly
  EXPECT_EQ(c.temperature_for(QuestionKind::choice, 2), 0.8f);
}

TEST(TemperatureFor, ClampsAndReplacesNonFiniteValues) {
  struct Case {
    const char* json;
    float choice;
  } cases[] = {
      {R"({"temperature_by_options": {"choice:3-5": 0.1}})", 0.5f},
      {R"({"temperature_by_options": {"choice:3-5": 9}})", 5.0f},
      {R"({"temperature_by_options": {"choice:3-5": -2}})", 0.5f},
      {R"({"temperature": [1e39, 1, 1]})", 1.0f},
      {R"({"temperature": [-1e39, 1, 1]})", 1.0f},
      {R"({"temperature": [0.5, 1, 1]})", 0.5f},
      {R"({"temperature": [5, 1, 1]})", 5.0f},
      {R"({"temperature": [2.25, 1, 1]})", 2.25f},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VorlaConfig::from_json(c.json).temperature_for(QuestionKind::choice, 5), c.choice) << c.json;
}

}  // namespace
}  // namespace halvane::vorla
