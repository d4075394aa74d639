#include "router/policy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "router/name_match.hpp"
#include "router/rules.hpp"

// Every score is computed in single precision, operation by operation, so
// that the same inputs give the same ranking on every build (the library is
// compiled with -ffp-contract=off for the same reason).

namespace halvane::router::policy {

float score_from(float quality, float bonus, const types::ModelInfo& model, bool prefer_local, float complexity) {
  const float q = quality;
  const float target = 0.2f * complexity + 0.2f;
  const float fit = q - target;
  const float factor = fit < 0.0f ? 1.6f : -0.6f;
  float score = fit * factor + 1.0f;
  score += bonus;
  if (model.loaded) score += 0.05f;
  if (prefer_local) {
    switch (model.locality) {
      case types::Locality::local:
        score += 0.15f;
        break;
      case types::Locality::remote:
        score += 0.08f;
        break;
      case types::Locality::cloud:
        if (complexity < 3.0f) score += -0.25f;
        break;
    }
  }
  return score;
}

namespace {

std::string without_gemini(std::string id) {
  for (auto at = id.find("gemini"); at != std::string::npos; at = id.find("gemini", at)) id.erase(at, 6);
  return id;
}

float quality_of(const types::ModelInfo& model, const std::string& id) {
  if (model.params_b && *model.params_b > 0.0f) {
    const float ln_400 = 5.9914646f;
    const float q = std::log(std::max(*model.params_b, 1.0f)) / ln_400;
    return std::clamp(q, 0.05f, 1.0f);
  }
  // The family name "gemini" holds "mini"; size words are looked for with it
  // taken out, or every Gemini model (tier 1 names two) would rank as small.
  const std::string sized = without_gemini(id);
  if (contains_any(id, {"opus", "gpt-5", "grok-4", "o3", "gemini-3-pro", "gemini-2.5-pro"}) &&
      !contains_any(sized, {"mini", "nano", "flash"}))
    return 0.98f;
  if (contains_any(id, {"sonnet", "gpt-4.1", "gpt-4o", "grok-3", "pro"}) && !contains_any(sized, {"mini", "nano"}))
    return 0.85f;
  if (contains_any(sized, {"haiku", "mini", "flash", "nano", "lite", "fast"})) return 0.5f;
  return 0.75f;
}

float bonus_of(types::Category category, const std::string& id) {
  switch (category) {
    case types::Category::code:
      return contains_any(id, {"coder", "code", "codestral", "devstral", "deepseek-coder"}) ? 0.2f : 0.0f;
    case types::Category::math_reasoning:
      return contains_any(id, {"math", "qwq", "-r1", "reason", "o3", "o4"}) ? 0.15f : 0.0f;
    case types::Category::creative:
      if (contains_any(id, {"hermes", "muse", "creative", "story"})) return 0.1f;
      return contains_any(id, {"coder", "codestral", "devstral"}) ? -0.2f : 0.0f;
    case types::Category::summarize_extract:
      return 0.0f;
    case types::Category::general:
      return contains_any(id, {"coder", "codestral", "devstral"}) ? -0.2f : 0.0f;
  }
  return 0.0f;
}

float auto_score_of(const types::ModelInfo& model, const std::string& id, types::Category category,
                    bool prefer_local, float complexity) {
  return score_from(quality_of(model, id), bonus_of(category, id), model, prefer_local, complexity);
}

// IEEE 754 total order of a float as a signed integer key: negative values
// have their magnitude bits flipped so that integer order matches.
std::int32_t total_order_key(float value) {
  std::int32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

}  // namespace

ModelFeatures features(const types::ModelInfo& model) {
  ModelFeatures f;
  f.key = model.model_ref.key();
  const std::string id = ascii_lower(model.model_ref.model);
  f.non_chat = rules::is_non_chat(model.model_ref.model);
  f.quality = quality_of(model, id);
  for (std::size_t c = 0; c < f.bonus.size(); ++c) f.bonus[c] = bonus_of(static_cast<types::Category>(c), id);
  return f;
}

std::int32_t score_order(float score) { return total_order_key(score); }

float listed_at(std::size_t position) { return 100.0f - static_cast<float>(position); }

float quality(const types::ModelInfo& model) { return quality_of(model, ascii_lower(model.model_ref.model)); }

float category_bonus(types::Category category, const types::ModelInfo& model) {
  return bonus_of(category, ascii_lower(model.model_ref.model));
}

float auto_score(const types::ModelInfo& model, types::Category category, bool prefer_local, float complexity) {
  return auto_score_of(model, ascii_lower(model.model_ref.model), category, prefer_local, complexity);
}

Ask ask(const std::optional<types::Classification>& classification, const types::Settings& settings) {
  Ask a;
  if (classification) {
    a.category = classification->category;
    a.complexity = classification->complexity;
  }
  // A NaN difficulty counts as trivial, as it does in the reason text;
  // left as NaN it would give every unlisted model a NaN score that sorts
  // above the user's own preferences.
  a.complexity = std::isnan(a.complexity) ? 0.0f : std::clamp(a.complexity, 0.0f, 4.0f);
  if (auto it = settings.category_preferences.find(a.category);
      it != settings.category_preferences.end() && !it->second.empty())
    a.preferences = &it->second;
  return a;
}

namespace {

std::optional<float> listed_score(const Ask& a, std::string_view key) {
  if (!a.preferences) return std::nullopt;
  auto listed = std::find(a.preferences->begin(), a.preferences->end(), key);
  if (listed == a.preferences->end()) return std::nullopt;
  return listed_at(static_cast<std::size_t>(listed - a.preferences->begin()));
}

}  // namespace

std::vector<const types::ModelInfo*> rank(const std::vector<const types::ModelInfo*>& eligible,
                                          const std::optional<types::Classification>& classification,
                                          const types::Settings& settings) {
  const Ask a = ask(classification, settings);
  struct Entry {
    std::int32_t order;
    std::string key;
    const types::ModelInfo* model;
  };
  std::vector<Entry> entries;
  entries.reserve(eligible.size());
  for (const types::ModelInfo* m : eligible) {
    std::string key = m->model_ref.key();
    std::optional<float> listed = listed_score(a, key);
    const float score = listed ? *listed
                               : auto_score_of(*m, ascii_lower(m->model_ref.model), a.category, settings.prefer_local,
                                               a.complexity);
    entries.push_back({total_order_key(score), std::move(key), m});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    if (x.order != y.order) return x.order > y.order;
    return x.key < y.key;
  });

  std::vector<const types::ModelInfo*> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.model);
  return out;
}

}  // namespace halvane::router::policy
