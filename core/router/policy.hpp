#pragma once
// The scoring policy: how well a model fits a request of a given category
// and difficulty, and the ranking of the eligible models built on it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "types/model.hpp"
#include "types/route.hpp"
#include "types/settings.hpp"

namespace halvane::router::policy {

// Capability estimate between 0.05 and 1, from the parameter count when it
// is known, else from name tiers.
float quality(const types::ModelInfo& model);

// Score of a model that no preference list names; `complexity` is already
// clamped to 0..4.
float auto_score(const types::ModelInfo& model, types::Category category, bool prefer_local,
                 float complexity);

// The bonus or penalty of the model id's name patterns for a category.
float category_bonus(types::Category category, const types::ModelInfo& model);

// What routing reads of one model, worked out once when the model list
// changes rather than for every request.
struct ModelFeatures {
  std::string key;  // ModelRef::key
  bool non_chat = false;
  float quality = 0.0f;
  std::array<float, 5> bonus{};  // category_bonus, by category
};
ModelFeatures features(const types::ModelInfo& model);

// auto_score from a model's quality and category bonus.
float score_from(float quality, float bonus, const types::ModelInfo& model, bool prefer_local, float complexity);

// What a ranking reads of the classification and the settings: the
// category, the difficulty clamped to 0..4 (NaN as 0), and the category's
// preference list when it has one.
struct Ask {
  types::Category category = types::Category::general;
  float complexity = 2.0f;
  const std::vector<std::string>* preferences = nullptr;
};
Ask ask(const std::optional<types::Classification>& classification, const types::Settings& settings);

// The score of the model at `position` in a preference list.
float listed_at(std::size_t position);

// A score as an integer with the same order (IEEE 754 total order).
std::int32_t score_order(float score);

// The eligible models, each once, best first. Without a classification the
// request counts as general with complexity 2.
std::vector<const types::ModelInfo*> rank(const std::vector<const types::ModelInfo*>& eligible,
                                          const std::optional<types::Classification>& classification,
                                          const types::Settings& settings);

}  // namespace halvane::router::policy
