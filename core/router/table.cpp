#include "router/table.hpp"

#include <algorithm>
#include <numeric>
#include <type_traits>
#include <utility>

#include "router/rules.hpp"

namespace halvane::router {

ModelTable::ModelTable(std::vector<types::ModelInfo> models) : models_(std::move(models)) {
  features_.reserve(models_.size());
  for (const auto& m : models_) features_.push_back(policy::features(m));
  by_key_.resize(models_.size());
  std::iota(by_key_.begin(), by_key_.end(), 0u);
  std::sort(by_key_.begin(), by_key_.end(), [this](std::uint32_t a, std::uint32_t b) {
    if (int c = features_[a].key.compare(features_[b].key); c != 0) return c < 0;
    return a < b;
  });
}

std::span<const std::uint32_t> ModelTable::rows_of(std::string_view key) const {
  auto [first, last] = std::equal_range(by_key_.begin(), by_key_.end(), key, [this](const auto& x, const auto& y) {
    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::uint32_t>)
      return std::string_view(features_[x].key) < y;
    else
      return x < std::string_view(features_[y].key);
  });
  return {first, last};
}

std::vector<std::uint32_t> ModelTable::eligible(const types::ChatRequest& request,
                                                const types::Settings& settings) const {
  const rules::Needs needs(request);
  // Settings::is_enabled, looked up once per switched-off entry rather than
  // once per model.
  std::vector<char> off(models_.size(), 0);
  for (const auto& key : settings.disabled_models)
    for (std::uint32_t row : rows_of(key)) off[row] = 1;
  if (!settings.disabled_providers.empty())
    for (std::uint32_t row = 0; row < models_.size(); ++row)
      if (settings.disabled_providers.contains(models_[row].model_ref.provider_id)) off[row] = 1;
  std::vector<std::uint32_t> out;
  out.reserve(models_.size());
  for (std::uint32_t row = 0; row < models_.size(); ++row)
    if (!off[row] && !features_[row].non_chat && needs.met_by(models_[row])) out.push_back(row);
  return out;
}

std::vector<std::uint32_t> ModelTable::top(std::span<const std::uint32_t> rows,
                                           const std::optional<types::Classification>& classification,
                                           const types::Settings& settings, std::size_t n) const {
  const policy::Ask a = policy::ask(classification, settings);
  const auto category = static_cast<std::size_t>(a.category);
  // Each row's place in the preference list (its first mention), or -1.
  std::vector<std::int32_t> listed;
  if (a.preferences) {
    listed.assign(models_.size(), -1);
    for (std::size_t i = 0; i < a.preferences->size(); ++i)
      for (std::uint32_t row : rows_of((*a.preferences)[i]))
        if (listed[row] < 0) listed[row] = static_cast<std::int32_t>(i);
  }
  struct Entry {
    std::int32_t order;
    std::uint32_t row;
  };
  std::vector<Entry> entries;
  entries.reserve(rows.size());
  for (std::uint32_t row : rows) {
    const policy::ModelFeatures& f = features_[row];
    const float score = !listed.empty() && listed[row] >= 0
                            ? policy::listed_at(static_cast<std::size_t>(listed[row]))
                            : policy::score_from(f.quality, f.bonus[category], models_[row], settings.prefer_local,
                                                 a.complexity);
    entries.push_back({policy::score_order(score), row});
  }
  // rank()'s order: score, then key; list order breaks the last ties as its
  // stable sort does.
  auto before = [this](const Entry& x, const Entry& y) {
    if (x.order != y.order) return x.order > y.order;
    if (int c = features_[x.row].key.compare(features_[y.row].key); c != 0) return c < 0;
    return x.row < y.row;
  };
  const std::size_t k = std::min(n, entries.size());
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(k), entries.end(), before);
  std::vector<std::uint32_t> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) out.push_back(entries[i].row);
  return out;
}

}  // namespace halvane::router
