#include "types/settings.hpp"

#include "util/json_text.hpp"

namespace halvane::types {

using record::Node;

nlohmann::ordered_json to_json(ApprovalMode value) { return std::string(record::enum_name(value)); }
nlohmann::ordered_json to_json(SearchProvider value) { return std::string(record::enum_name(value)); }

SearchProvider read_search_provider(const Node& n) {
  if (n.is_string() && n.string == "duck_duck_go") return SearchProvider::auto_;
  return record::read_enum<SearchProvider>(n);
}

ApprovalMode read_approval_mode(const Node& n) {
  const auto& names = record::EnumNames<ApprovalMode>::names;
  if (n.is_object()) {
    if (n.members.size() != 1) record::invalid_length(n.members.size(), "map with a single key", record::error_offset(n));
    const record::Member& m = n.members.front();
    auto mode = static_cast<ApprovalMode>(record::variant_name(m.key, names, m.key_end));
    if (!m.value.is_null()) record::invalid_type(m.value, "unit variant");
    return mode;
  }
  return record::read_enum<ApprovalMode>(n);
}

bool Settings::is_enabled(const ModelRef& model) const {
  if (disabled_providers.count(model.provider_id)) return false;
  return disabled_models.count(model.key()) == 0;
}

namespace {

nlohmann::ordered_json string_array(const std::set<std::string>& values) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& v : values) a.push_back(v);
  return a;
}

std::set<std::string> string_set(const Node& n) {
  auto list = record::strings(n);
  return {list.begin(), list.end()};
}

}  // namespace

nlohmann::ordered_json Settings::to_json() const {
  nlohmann::ordered_json o;
  o["disabled_providers"] = string_array(disabled_providers);
  o["disabled_models"] = string_array(disabled_models);
  o["prefer_local"] = prefer_local;
  auto prefs = nlohmann::ordered_json::object();
  for (const auto& [category, keys] : category_preferences) prefs[std::string(record::enum_name(category))] = keys;
  o["category_preferences"] = std::move(prefs);
  o["search_provider"] = types::to_json(search_provider);
  o["searxng_url"] = searxng_url ? nlohmann::ordered_json(*searxng_url) : nlohmann::ordered_json(nullptr);
  o["approval_mode"] = types::to_json(approval_mode);
  o["compress_after_tokens"] = compress_after_tokens;
  o["compression_model"] = compression_model ? compression_model->to_json() : nlohmann::ordered_json(nullptr);
  return o;
}

std::string Settings::serialize() const { return json::write(to_json()); }

Settings Settings::read(const Node& n) {
  Settings s;
  record::read_struct(
      n, "struct Settings",
      {
          {"disabled_providers", false, [&](const Node& v) { s.disabled_providers = string_set(v); }},
          {"disabled_models", false, [&](const Node& v) { s.disabled_models = string_set(v); }},
          {"prefer_local", false, [&](const Node& v) { s.prefer_local = record::boolean(v); }},
          {"category_preferences", false,
           [&](const Node& v) {
             record::map(v, [&](const record::Member& m) {
               auto category = static_cast<Category>(
                   record::variant_name(m.key, record::EnumNames<Category>::names, m.key_end));
               s.category_preferences[category] = record::strings(m.value);
             });
           }},
          {"search_provider", false, [&](const Node& v) { s.search_provider = read_search_provider(v); }},
          {"searxng_url", false, [&](const Node& v) { s.searxng_url = record::optional(v, record::string); }},
          {"approval_mode", false, [&](const Node& v) { s.approval_mode = read_approval_mode(v); }},
          {"compress_after_tokens", false, [&](const Node& v) { s.compress_after_tokens = record::u32(v); }},
          {"compression_model", false,
           [&](const Node& v) { s.compression_model = record::optional(v, ModelRef::read); }},
      });
  return s;
}

Settings Settings::deserialize(std::string_view text) { return record::read_text(text, &Settings::read); }

}  // namespace halvane::types
