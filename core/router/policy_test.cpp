#include "router/policy.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "testing/router/test_models.hpp"

namespace halvane::router {
namespace {

using test::ModelSpec;
using types::Category;
using types::Locality;

TEST(Quality, NameTiersWithoutParameterCount) {
  struct Case {
    const char* id;
    float quality;
  };
  const Case cases[] = {
      {"gpt-5-mini", 0.5f},       {"o3-mini", 0.5f},          {"gpt-4o-mini", 0.5f},
      {"o3-pro", 0.98f},          {"gemini-2.5-flash", 0.5f}, {"claude-sonnet-4", 0.85f},
      {"llama3.1", 0.75f},        {"Claude-OPUS-4", 0.98f},   {"gpt-5", 0.98f},
      {"gpt-4.1-nano", 0.5f},     {"grok-3", 0.85f},          {"claude-haiku", 0.5f},
      // Tier 1 skipped for "flash", tier 2 still matches "pro".
      {"o3-pro-flash", 0.85f},
      // The "mini" inside "gemini" is no size word; a real one still counts.
      {"gemini-2.5-pro", 0.98f},  {"gemini-3-pro-preview", 0.98f}, {"gemini-1.5-pro", 0.85f},
      {"gemini-2.0", 0.75f},      {"gemini-mini", 0.5f},
      {"gemini-2.5-pro-mini", 0.5f},
      // "pro" rules tier 2 out because of "mini"; tier 3 takes it.
      {"pro-mini", 0.5f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy::quality(test::model(ModelSpec{.id = c.id})), c.quality) << c.id;
  }
}

TEST(Quality, ParameterCountScale) {
  struct Case {
    std::optional<float> params_b;
    const char* id;
    float quality;
  };
  const Case cases[] = {
      {0.5f, "opus", 0.05f},          // up to 1 billion: the floor, whatever the name says
      {1.0f, "x", 0.05f},
      {7.0f, "x", 0.32478f},
      {70.0f, "x", 0.70909f},
      {400.0f, "x", 1.0f},
      {1000.0f, "x", 1.0f},
      {0.0f, "claude-sonnet-4", 0.85f},  // zero counts as unknown
      {-3.0f, "o3-mini", 0.5f},          // so does a negative count
      {std::numeric_limits<float>::quiet_NaN(), "plain", 0.75f},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(policy::quality(test::model(ModelSpec{.id = c.id, .params_b = c.params_b})), c.quality, 1e-5)
        << c.id << " " << (c.params_b ? *c.params_b : -1);
  }
}

TEST(AutoScore, WorkedValues) {
  struct Case {
    const char* id;
    std::optional<float> params_b;
    Locality locality;
    bool prefer_local;
    float complexity;
    float score;
  };
  const Case cases[] = {
      {"plain", {}, Locality::local, false, 2, 0.91f},            // quality 0.75
      {"claude-opus-4", {}, Locality::local, false, 2, 0.772f},   // quality 0.98
      {"claude-haiku", {}, Locality::local, false, 2, 0.84f},     // quality 0.5
      {"claude-opus-4", {}, Locality::local, false, 4, 0.968f},
      {"small", 0.5f, Locality::local, false, 4, -0.52f},         // quality 0.05
      {"plain", {}, Locality::local, true, 2, 1.06f},
      {"plain", {}, Locality::remote, true, 2, 0.99f},
      {"claude-opus-4", {}, Locality::cloud, true, 2, 0.522f},
      {"claude-opus-4", {}, Locality::cloud, true, 3, 0.892f},
      {"claude-opus-4", {}, Locality::cloud, true, 2.9f, 0.63f},
  };
  for (const auto& c : cases) {
    auto m = test::model(ModelSpec{.id = c.id, .params_b = c.params_b, .locality = c.locality});
    EXPECT_NEAR(policy::auto_score(m, Category::general, c.prefer_local, c.complexity), c.score, 1e-6)
        << c.id << " at " << c.complexity;
  }
}

TEST(AutoScore, CloudPenaltyStopsAtComplexityThree) {
  auto cloud = test::model(ModelSpec{.id = "plain", .locality = Locality::cloud});
  for (float x : {0.0f, 2.9f, 3.0f, 4.0f}) {
    const float with = policy::auto_score(cloud, Category::general, true, x);
    const float without = policy::auto_score(cloud, Category::general, false, x);
    EXPECT_NEAR(with - without, x < 3.0f ? -0.25f : 0.0f, 1e-6) << x;
  }
}

TEST(AutoScore, LoadedBonus) {
  auto idle = test::model(ModelSpec{.id = "plain"});
  auto loaded = test::model(ModelSpec{.id = "plain", .loaded = true});
  EXPECT_NEAR(policy::auto_score(loaded, Category::general, false, 2) -
                  policy::auto_score(idle, Category::general, false, 2),
              0.05f, 1e-6);
}

TEST(CategoryBonus, NamePatterns) {
  struct Case {
    Category category;
    const char* id;
    float bonus;
  };
  const Case cases[] = {
      {Category::code, "codellama", 0.2f},
      {Category::code, "Qwen2.5-Coder", 0.2f},
      {Category::code, "devstral-small", 0.2f},
      {Category::code, "llama3", 0.0f},
      {Category::general, "codellama", 0.0f},  // "code" alone is no coder
      {Category::general, "qwen2.5-coder", -0.2f},
      {Category::general, "codestral", -0.2f},
      {Category::math_reasoning, "deepseek-r1", 0.15f},
      {Category::math_reasoning, "o4-mini", 0.15f},
      {Category::math_reasoning, "qwq-32b", 0.15f},
      {Category::math_reasoning, "llama3", 0.0f},
      {Category::creative, "nous-hermes", 0.1f},
      {Category::creative, "hermes-coder", 0.1f},  // the bonus wins over the penalty
      {Category::creative, "devstral", -0.2f},
      {Category::creative, "llama3", 0.0f},
      {Category::summarize_extract, "qwen2.5-coder", 0.0f},
      {Category::summarize_extract, "deepseek-r1", 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy::category_bonus(c.category, test::model(ModelSpec{.id = c.id})), c.bonus)
        << c.id << " " << static_cast<int>(c.category);
  }
}

types::Settings settings_with(Category category, std::vector<std::string> preferences, bool prefer_local = false) {
  types::Settings s;
  s.prefer_local = prefer_local;
  s.category_preferences[category] = std::move(preferences);
  return s;
}

TEST(Rank, WithoutClassificationRanksAsGeneralModerate) {
  // A coder loses 0.2 for general; at complexity 2 a 0.75 model (0.91)
  // beats a 0.98 one (0.772) and a 0.5 one (0.84).
  std::vector<types::ModelInfo> models = {
      test::model("p", "claude-opus-4"), test::model("p", "qwen-coder"),
      test::model("p", "claude-haiku"), test::model("p", "plain")};
  types::Settings s;
  s.prefer_local = false;
  const auto expected = std::vector<std::string>{"p/plain", "p/claude-haiku", "p/claude-opus-4", "p/qwen-coder"};
  EXPECT_EQ(test::keys(policy::rank(test::pointers(models), std::nullopt, s)), expected);
  EXPECT_EQ(test::keys(policy::rank(test::pointers(models), test::classification(Category::general, 0.9f, 2.0f), s)),
            expected);
  // Code at expert level turns it around.
  EXPECT_EQ(test::keys(policy::rank(test::pointers(models), test::classification(Category::code, 0.9f, 4.0f), s)),
            (std::vector<std::string>{"p/claude-opus-4", "p/qwen-coder", "p/plain", "p/claude-haiku"}));
}

TEST(Rank, ComplexityIsClamped) {
  types::Settings none;
  none.prefer_local = false;
  // Below zero: at complexity 0 a 0.5 model (0.82) beats a 0.05 one (0.76);
  // unclamped at -1 it would be the other way round.
  std::vector<types::ModelInfo> low = {test::model(ModelSpec{.id = "tiny", .params_b = 0.5f}),
                                       test::model(ModelSpec{.id = "claude-haiku"})};
  EXPECT_EQ(test::keys(policy::rank(test::pointers(low), test::classification(Category::general, 1, -1.0f), none)),
            (std::vector<std::string>{"p1/claude-haiku", "p1/tiny"}));

  // Above four: a loaded 400B model scores 1.05 at complexity 4 and beats the
  // 100th preference (score 1); unclamped at 5 it would score 0.73.
  std::vector<std::string> prefs(99, "x/unlisted");
  prefs.push_back("p1/preferred");
  auto s = settings_with(Category::general, prefs);
  std::vector<types::ModelInfo> high = {test::model(ModelSpec{.id = "preferred"}),
                                        test::model(ModelSpec{.id = "huge", .params_b = 400.0f, .loaded = true})};
  EXPECT_EQ(test::keys(policy::rank(test::pointers(high), test::classification(Category::general, 1, 5.0f), s)),
            (std::vector<std::string>{"p1/huge", "p1/preferred"}));
}

TEST(Rank, NanComplexityStillHonoursPreferences) {
  auto s = settings_with(Category::code, {"p1/preferred"});
  std::vector<types::ModelInfo> models = {test::model(ModelSpec{.id = "qwen-coder", .loaded = true}),
                                          test::model(ModelSpec{.id = "preferred"})};
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(test::keys(policy::rank(test::pointers(models), test::classification(Category::code, 1, nan), s)),
            (std::vector<std::string>{"p1/preferred", "p1/qwen-coder"}));
}

TEST(Rank, PreferenceListOverridesScores) {
  // The first entry is not eligible; the second and third score 99 and 98.
  auto s = settings_with(Category::code, {"gone/model", "p/plain", "p/claude-haiku"});
  std::vector<types::ModelInfo> models = {
      test::model("p", "claude-haiku"), test::model("p", "qwen-coder"),
      test::model("p", "plain"), test::model("p", "claude-opus-4")};
  EXPECT_EQ(test::keys(policy::rank(test::pointers(models), test::classification(Category::code, 0.9f, 3.0f), s)),
            (std::vector<std::string>{"p/plain", "p/claude-haiku", "p/qwen-coder", "p/claude-opus-4"}));
  // Another category's list plays no part.
  EXPECT_EQ(test::keys(policy::rank(test::pointers(models), test::classification(Category::general, 0.9f, 2.0f), s)),
            (std::vector<std::string>{"p/plain", "p/claude-haiku", "p/claude-opus-4", "p/qwen-coder"}));
}

TEST(Rank, LatePreferenceCanRankBelowUnlistedModels) {
  // Position 100 scores 0, below any reasonable automatic score.
  std::vector<std::string> prefs(100, "x/unlisted");
  prefs.push_back("p1/late");
  auto s = settings_with(Category::general, prefs);
  std::vector<types::ModelInfo> models = {test::model(ModelSpec{.id = "late"}), test::model(ModelSpec{.id = "plain"})};
  EXPECT_EQ(test::keys(policy::rank(test::pointers(models), std::nullopt, s)),
            (std::vector<std::string>{"p1/plain", "p1/late"}));
}

TEST(Rank, EqualScoresOrderByKeyBytes) {
  types::Settings s;
  s.prefer_local = false;
  std::vector<types::ModelInfo> models = {test::model("p2", "same"), test::model("p10", "same"),
                                          test::model("p1", "same"), test::model("p1", "samex")};
  // "p1/same" is a prefix of "p1/samex" and sorts first; "p10" < "p2" byte-wise.
  EXPECT_EQ(test::keys(policy::rank(test::pointers(models), std::nullopt, s)),
            (std::vector<std::string>{"p1/same", "p1/samex", "p10/same", "p2/same"}));
}

TEST(Rank, DuplicateEntriesKeepInputOrder) {
  types::Settings s;
  std::vector<types::ModelInfo> models = {test::model("p", "m"), test::model("p", "m")};
  models[0].display_name = "first";
  models[1].display_name = "second";
  const auto ranked = policy::rank(test::pointers(models), std::nullopt, s);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0]->display_name, "first");
  EXPECT_EQ(ranked[1]->display_name, "second");
}

}  // namespace
}  // namespace halvane::router
