#pragma once
// A model list with the routing features of each model worked out once, for
// the many requests routed over one list. Its choices are exactly those of
// rules::eligible and policy::rank over the same list.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "router/policy.hpp"
#include "types/chat.hpp"
#include "types/model.hpp"
#include "types/route.hpp"
#include "types/settings.hpp"

namespace halvane::router {

class ModelTable {
 public:
  ModelTable() = default;
  explicit ModelTable(std::vector<types::ModelInfo> models);

  const std::vector<types::ModelInfo>& models() const { return models_; }
  const std::vector<policy::ModelFeatures>& features() const { return features_; }
  bool empty() const { return models_.empty(); }

  // The rows whose model may serve the request, in list order.
  std::vector<std::uint32_t> eligible(const types::ChatRequest& request, const types::Settings& settings) const;
  // The first `n` of `rows` in rank()'s order, found without ordering the rest.
  std::vector<std::uint32_t> top(std::span<const std::uint32_t> rows,
                                 const std::optional<types::Classification>& classification,
                                 const types::Settings& settings, std::size_t n) const;

 private:
  // The rows whose ModelRef::key is `key`.
  std::span<const std::uint32_t> rows_of(std::string_view key) const;

  std::vector<types::ModelInfo> models_;
  std::vector<policy::ModelFeatures> features_;
  std::vector<std::uint32_t> by_key_;  // rows, ordered by key, then row
};

}  // namespace halvane::router
