/*
 * Reads and writes plugin records and keeps their environment values out of what is stored.
 * Parsing goes through the record reader, writing through an ordered JSON object, so the field
 * order is fixed. On a save, move_env_to_secrets merges the env with the saved secret entry,
 * writes that entry and then blanks the values in the record, which can then be serialized. Before
 * a start, put_back_env fills them in again. Both find the entry through secret_id, so a record's
 * id must stay the same between the two.
 */
#include "tools/mcp/plugin_config.hpp"

#include "store/secret_store.hpp"
#include "util/error.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"

namespace halvane::tools {

using record::Node;

nlohmann::ordered_json PluginConfig::to_json() const {
  nlohmann::ordered_json o;
  o["id"] = id;
  o["name"] = name;
  o["command"] = command;
  o["args"] = nlohmann::ordered_json(args);
  nlohmann::ordered_json e = nlohmann::ordered_json::object();
  for (const auto& [key, value] : env) e[key] = value;
  o["env"] = std::move(e);
  o["enabled"] = enabled;
  return o;
}

std::string PluginConfig::serialize() const { return json::write(to_json()); }

namespace {

// Shared by the record's "env" and the secret entry, so both refuse values that are not strings.
// If a key comes twice, the later value replaces the earlier.
std::map<std::string, std::string> string_map(const Node& n) {
  std::map<std::string, std::string> out;
  record::map(n, [&](const record::Member& m) { out[m.key] = record::string(m.value); });
  return out;
}

}  // namespace

PluginConfig PluginConfig::read(const Node& n) {
  PluginConfig p;
  // Builds a setter that writes straight into a field of `p`, so these setters must not outlive
  // this call.
  auto text = [](std::string& into) { return [&into](const Node& v) { into = record::string(v); }; };
  // The flag after each name tells whether the field is required. An absent optional field never
  // runs its setter and keeps the default from the struct, such as enabled = true.
  record::read_struct(n, "struct PluginConfig",
                      {
                          {"id", false, text(p.id)},
                          {"name", true, text(p.name)},
                          {"command", true, text(p.command)},
                          {"args", false, [&](const Node& v) { p.args = record::strings(v); }},
                          {"env", false, [&](const Node& v) { p.env = string_map(v); }},
                          {"enabled", false, [&](const Node& v) { p.enabled = record::boolean(v); }},
                      });
  return p;
}

PluginConfig PluginConfig::deserialize(std::string_view text) {
  return record::read_text(text, &PluginConfig::read);
}

std::string plugins_json(const std::vector<PluginConfig>& plugins) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : plugins) list.push_back(p.to_json());
  return json::write(list);
}

std::vector<PluginConfig> read_plugins(const std::optional<std::string>& text) {
  if (!text) return {};
  return record::read_text(*text, [](const Node& n) { return record::list(n, &PluginConfig::read); });
}

namespace plugin {

std::string secret_id(std::string_view plugin_id) { return "plugin:" + std::string(plugin_id); }

// A damaged entry counts as empty, so the next save replaces or removes it instead of failing.
std::map<std::string, std::string> read_secret_env(const std::optional<std::string>& text) {
  if (!text) return {};
  try {
    return record::read_text(*text, string_map);
  } catch (const Error&) {
    return {};
  }
}

void move_env_to_secrets(PluginConfig& config, keychain::SecretStore& secrets, bool known) {
  const std::string id = secret_id(config.id);
  std::map<std::string, std::string> saved;
  if (known) saved = read_secret_env(secrets.get(id));
  // Dropping unlisted names comes before merging. With {TOKEN: t1, USER: me} saved and {TOKEN: "",
  // NEW: n} in the record, USER goes, TOKEN keeps t1 and NEW is added.
  std::erase_if(saved, [&](const auto& entry) { return !config.env.contains(entry.first); });
  for (const auto& [name, value] : config.env)
    if (!value.empty()) saved[name] = value;
  if (!saved.empty()) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [name, value] : saved) o[name] = value;
    // A failure here leaves the function before the values are cleared, so the caller's record
    // still holds them.
    secrets.set(id, json::write(o));
  } else {
    try {
      secrets.remove(id);
    } catch (const Error&) {
      // Nothing secret is left to keep; a stale entry only matters to a new
      // record of this id, which never reads it (see `known`).
    }
  }
  // The names stay, with empty values; on the next save an empty value means "keep what is saved".
  for (auto& entry : config.env) entry.second.clear();
}

void put_back_env(PluginConfig& config, keychain::SecretStore& secrets) {
  std::optional<std::string> saved;
  try {
    saved = secrets.get(secret_id(config.id));
  } catch (const std::exception&) {
    // A locked or broken keyring must not keep the plugin from starting: it
    // starts with the env as stored, which a plugin that needs its keys
    // reports in its own words.
    log::warning("the saved environment of a plugin could not be read; starting it without",
                 {{"plugin", config.id}, {"error", error_text(std::current_exception())}});
    return;
  }
  // A saved value wins over the record's own, and a saved name the record lacks is added.
  for (auto& [name, value] : read_secret_env(saved)) config.env[name] = std::move(value);
}

}  // namespace plugin

}  // namespace halvane::tools
