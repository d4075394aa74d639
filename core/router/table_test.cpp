// The table's route must pick exactly what the plain ranking picks: the same
// model, the same fallbacks in the same order, the same errors.
#include "router/table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "router/router.hpp"
#include "router/rules.hpp"
#include "testing/router/test_models.hpp"
#include "util/error.hpp"

namespace halvane::router {
namespace {

using types::Category;

// Names that hit every tier and bonus, in several letter cases, with many
// equal scores so that the key and list-order tie-breaks matter.
const char* const names[] = {"llama3.1:8b", "Qwen2.5-Coder:32b", "deepseek-r1:70b", "claude-opus-4", "CLAUDE-SONNET-4",
                             "claude-haiku-4", "gpt-4o-mini", "gpt-5", "o3-pro", "gemini-2.5-flash",
                             "nous-hermes-2", "mistral-small", "devstral-small", "codestral-latest", "phi-4-mini",
                             "text-embedding-3", "whisper-1", "qwq-math", "story-muse", "grok-3"};

std::vector<types::ModelInfo> random_models(std::mt19937& rng) {
  std::vector<types::ModelInfo> out;
  const int n = std::uniform_int_distribution<int>(1, 60)(rng);
  for (int i = 0; i < n; ++i) {
    test::ModelSpec s;
    s.provider = "p" + std::to_string(rng() % 3);
    // Few suffixes: the same key turns up twice in some lists.
    s.id = std::string(names[rng() % std::size(names)]) + (rng() % 2 ? "" : "-" + std::to_string(rng() % 4));
    if (rng() % 2) s.params_b = static_cast<float>(rng() % 5 == 0 ? 0 : 1 + rng() % 400);
    s.locality = static_cast<types::Locality>(rng() % 3);
    s.loaded = rng() % 4 == 0;
    s.vision = rng() % 3 != 0;
    s.tools = rng() % 4 != 0;
    if (rng() % 3 == 0) s.context_len = rng() % 2 ? 4096 : 200000;
    out.push_back(test::model(s));
  }
  return out;
}

types::Settings random_settings(std::mt19937& rng, const std::vector<types::ModelInfo>& models) {
  types::Settings s;
  s.prefer_local = rng() % 2;
  if (rng() % 4 == 0) s.disabled_providers.insert("p" + std::to_string(rng() % 3));
  for (int i = 0; i < 3; ++i)
    if (rng() % 2) s.disabled_models.insert(models[rng() % models.size()].model_ref.key());
  for (int c = 0; c < 5; ++c) {
    if (rng() % 2) continue;
    auto& list = s.category_preferences[static_cast<Category>(c)];
    for (int i = 0; i < 3; ++i)
      list.push_back(rng() % 4 == 0 ? "p9/missing" : models[rng() % models.size()].model_ref.key());
  }
  return s;
}

std::optional<types::Classification> random_classification(std::mt19937& rng) {
  if (rng() % 5 == 0) return std::nullopt;
  static const float complexities[] = {0.0f, 1.0f, 2.0f, 2.5f, 3.0f, 4.0f, -1.0f, 7.0f, NAN};
  return test::classification(static_cast<Category>(rng() % 5), 0.8f, complexities[rng() % std::size(complexities)]);
}

types::ChatRequest random_request(std::mt19937& rng, const std::vector<types::ModelInfo>& models) {
  types::ChatRequest r = test::request(std::string(rng() % 3 == 0 ? 40000 : 10, 'x'));
  if (rng() % 4 == 0) r.messages.back().images.push_back("aW1n");
  if (rng() % 4 == 0) r.tools.push_back(types::ToolSpec{"t", "d", {{"type", "object"}}});
  if (rng() % 6 == 0) r.pinned = models[rng() % models.size()].model_ref;
  return r;
}

// What either path answers: the decision, or the error text.
template <class F>
std::string outcome(F f) {
  try {
    return f().to_json().dump();
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(ModelTable, RoutesExactlyAsThePlainRanking) {
  std::mt19937 rng(20261216);
  Router router;
  for (int round = 0; round < 3000; ++round) {
    const auto models = random_models(rng);
    const auto settings = random_settings(rng, models);
    const auto classification = random_classification(rng);
    const auto request = random_request(rng, models);
    const ModelTable table(models);

    std::string plain = outcome([&] {
      auto c = Router::candidates(request, models, settings);
      return c.pinned ? *c.pinned : router.decide(c.eligible, classification, settings);
    });
    std::string tabled = outcome([&] {
      auto c = Router::candidates(request, table, settings);
      return c.pinned ? *c.pinned : router.decide(table, c.eligible, classification, settings);
    });
    ASSERT_EQ(tabled, plain) << "round " << round;

    // The whole order too, not only the first four.
    auto rows = table.eligible(request, settings);
    auto ranked = policy::rank(rules::eligible(request, models, settings), classification, settings);
    auto best = table.top(rows, classification, settings, rows.size());
    ASSERT_EQ(best.size(), ranked.size());
    for (std::size_t i = 0; i < best.size(); ++i)
      ASSERT_EQ(&table.models()[best[i]] - table.models().data(), ranked[i] - models.data()) << "round " << round;
  }
}

TEST(ModelTable, FeaturesAreThoseThePolicyComputes) {
  for (const char* name : names) {
    auto m = test::model(test::ModelSpec{.id = name});
    auto f = policy::features(m);
    EXPECT_EQ(f.key, m.model_ref.key());
    EXPECT_EQ(f.non_chat, rules::is_non_chat(name));
    EXPECT_EQ(f.quality, policy::quality(m));
    for (int c = 0; c < 5; ++c) EXPECT_EQ(f.bonus[c], policy::category_bonus(static_cast<Category>(c), m)) << name;
  }
}

}  // namespace
}  // namespace halvane::router
