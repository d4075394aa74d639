#pragma once
// The user's preferences, stored whole under "settings" and replaced whole
// by the interface. Every key is optional when read.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "types/model.hpp"
#include "types/route.hpp"
#include "util/record.hpp"

namespace halvane::types {

// When tool calls need the user's approval ("auto" is `auto_`).
enum class ApprovalMode { ask_all, ask_changes, ask_critical, auto_ };

// The preferred web search back-end ("auto" is `auto_`). Reading also takes
// "duck_duck_go", as auto.
enum class SearchProvider { auto_, ollama, tavily, brave, searxng };

nlohmann::ordered_json to_json(ApprovalMode value);
nlohmann::ordered_json to_json(SearchProvider value);
SearchProvider read_search_provider(const record::Node& node);
// One of the four texts, or an object whose only member has one of them as
// key and null as value.
ApprovalMode read_approval_mode(const record::Node& node);

struct Settings {
  std::set<std::string> disabled_providers;  // connection ids
  std::set<std::string> disabled_models;     // ModelRef keys
  bool prefer_local = true;
  std::map<Category, std::vector<std::string>> category_preferences;  // model keys, best first
  SearchProvider search_provider = SearchProvider::auto_;
  std::optional<std::string> searxng_url;
  ApprovalMode approval_mode = ApprovalMode::ask_changes;
  std::uint32_t compress_after_tokens = 20000;  // 0: never compact
  std::optional<ModelRef> compression_model;

  // False when the model's connection or the model itself is switched off.
  bool is_enabled(const ModelRef& model) const;

  nlohmann::ordered_json to_json() const;
  std::string serialize() const;
  static Settings read(const record::Node& node);
  static Settings deserialize(std::string_view text);
  template <record::JsonValue J>
  static Settings deserialize(const J& value) {
    return record::read_value(value, &Settings::read);
  }
  bool operator==(const Settings&) const = default;
};

}  // namespace halvane::types

template <>
struct halvane::record::EnumNames<halvane::types::ApprovalMode> {
  static constexpr std::array<std::string_view, 4> names{"ask_all", "ask_changes", "ask_critical", "auto"};
};

template <>
struct halvane::record::EnumNames<halvane::types::SearchProvider> {
  static constexpr std::array<std::string_view, 5> names{"auto", "ollama", "tavily", "brave", "searxng"};
};
