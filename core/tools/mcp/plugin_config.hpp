#pragma once
// The record of one plugin the user registered: an MCP server program the
// application starts as a child process. The values of its environment
// entries never reach the database: saving moves them into the secret entry
// "plugin:" + id, and starting a server puts them back.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/record.hpp"

namespace halvane::keychain {
class SecretStore;
}

namespace halvane::tools {

struct PluginConfig {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // by name, byte order
  bool enabled = true;

  // "id", "name", "command", "args", "env", "enabled", in that order.
  nlohmann::ordered_json to_json() const;
  std::string serialize() const;
  // An object, or an array of the fields in order (at least three).
  static PluginConfig read(const record::Node& node);
  static PluginConfig deserialize(std::string_view text);
  template <record::JsonValue J>
  static PluginConfig deserialize(const J& value) {
    return record::read_value(value, &PluginConfig::read);
  }
  bool operator==(const PluginConfig&) const = default;
};

// The stored list under the key "plugins".
std::string plugins_json(const std::vector<PluginConfig>& plugins);
// A missing entry is an empty list; a text that is not a list of records
// fails with the reader's error.
std::vector<PluginConfig> read_plugins(const std::optional<std::string>& text);

namespace plugin {

// "plugin:" + id.
std::string secret_id(std::string_view plugin_id);

// The secret entry's map, or an empty one when the text is missing or is not
// a JSON object of strings.
std::map<std::string, std::string> read_secret_env(const std::optional<std::string>& text);

// Moves the record's env values into its secret entry and empties them, as a
// save does. Names the record no longer lists lose their saved value, an
// empty value keeps the saved one, any other value replaces it. `known`
// tells whether a record with this id is stored already: a new record never
// picks up values left behind under its id by an earlier plugin. An empty
// map deletes the entry (a failure to delete is ignored); a failure to write
// is thrown.
void move_env_to_secrets(PluginConfig& config, keychain::SecretStore& secrets, bool known = true);

// Puts the saved values back into the record's env before a server starts.
// A missing or unparsable entry, or one the keyring cannot read (logged
// as a warning), leaves env as it is.
void put_back_env(PluginConfig& config, keychain::SecretStore& secrets);

}  // namespace plugin

}  // namespace halvane::tools
