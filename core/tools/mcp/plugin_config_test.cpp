/*
 * Tests the plugin record in three steps: one record read and written, the stored list, and the
 * split between record and secret store. The reading tests compare exact text, since field order
 * and error wording are part of what is checked. The secrets test is one long sequence on a single
 * in-memory store: its steps build on the entry "plugin:fs" left by earlier ones, so their order
 * matters.
 */
#include "tools/mcp/plugin_config.hpp"

#include <gtest/gtest.h>

#include "testing/memory_secret_store.hpp"

namespace halvane::tools {
namespace {

// Gives the error's text, or "(read)" when the text parsed, so that a case wrongly accepted shows
// up as a plain mismatch.
std::string read_error(std::string_view text) {
  try {
    PluginConfig::deserialize(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(read)";
}

TEST(PluginConfig, ReadsWithDefaultsAndWritesInFieldOrder) {
  // "description" is not a field of the record and is skipped rather than refused.
  const auto p = PluginConfig::deserialize(R"({"name":"N","command":"c","description":"ignored"})");
  EXPECT_EQ(p.id, "");
  EXPECT_TRUE(p.args.empty());
  EXPECT_TRUE(p.env.empty());
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.serialize(), R"({"id":"","name":"N","command":"c","args":[],"env":{},"enabled":true})");

  // The input has its fields in another order and "Z" before "A"; the output must come back in the
  // record's order with the env sorted by name.
  const auto q = PluginConfig::deserialize(
      R"({"enabled":false,"env":{"Z":"1","A":"2"},"args":["-y","x"],"command":"npx","name":"Files","id":"fs"})");
  EXPECT_FALSE(q.enabled);
  EXPECT_EQ(q.serialize(),
            R"({"id":"fs","name":"Files","command":"npx","args":["-y","x"],"env":{"A":"2","Z":"1"},"enabled":false})");
  EXPECT_EQ(PluginConfig::deserialize(q.serialize()), q);
  // The array form fills fields by position, and three elements are enough because those after
  // "command" have defaults.
  EXPECT_EQ(PluginConfig::deserialize(R"(["fs","Files","npx"])").command, "npx");
  // Takes the template overload, which reads an already parsed value instead of text.
  EXPECT_EQ(PluginConfig::deserialize(nlohmann::json::parse(q.serialize())), q);
}

TEST(PluginConfig, ReadingFailuresNameTheProblem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"command":"c"})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `command`"},
      {R"({"id":"a","id":"b","name":"n","command":"c"})", "duplicate field `id`"},
      {R"({"name":"n","command":"c","enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"n","command":"c","env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"(["fs"])", "invalid length 1, expected struct PluginConfig with 6 elements"},
      {R"(["fs","n"])", "invalid length 2, expected struct PluginConfig with 6 elements"},
      {"5", "invalid type: integer `5`, expected struct PluginConfig"},
  };
  // Compares just the beginning, so the reader may add more after the message.
  for (const auto& [text, error] : cases) EXPECT_EQ(read_error(text).substr(0, error.size()), error) << text;
  try {
    // Six fields exist, so a seventh element must be refused rather than ignored. Here the whole
    // message is compared.
    PluginConfig::deserialize(nlohmann::json::parse(R"(["a","b","c",[],{},true,7])"));
    ADD_FAILURE() << "a seventh element was read";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid length 7, expected fewer elements in array");
  }
}

TEST(PluginConfig, TheStoredList) {
  EXPECT_TRUE(read_plugins(std::nullopt).empty());
  PluginConfig a{"a", "A", "x", {}, {{"K", ""}}, true};
  // The same record twice: the list neither merges nor refuses equal ids.
  const auto text = plugins_json({a, a});
  EXPECT_EQ(read_plugins(text), (std::vector<PluginConfig>{a, a}));
  EXPECT_THROW(read_plugins(std::string(R"({"id":"a"})")), Error);
}

TEST(PluginConfig, SecretsAreSplitOffAndPutBack) {
  halvane::testing::MemorySecretStore secrets;
  PluginConfig p{"fs", "Files", "npx", {}, {{"TOKEN", "t1"}, {"USER", "me"}}, true};
  // Saved as a new record, so the store is not read first; both values go into the entry and the
  // record keeps the bare names.
  plugin::move_env_to_secrets(p, secrets, false);
  EXPECT_EQ(p.serialize(), R"({"id":"fs","name":"Files","command":"npx","args":[],"env":{"TOKEN":"","USER":""},"enabled":true})");
  EXPECT_EQ(secrets.entries().at("plugin:fs"), R"({"TOKEN":"t1","USER":"me"})");

  // An empty value keeps the saved one, a new value replaces it, a name left
  // out loses its value.
  PluginConfig again{"fs", "Files", "npx", {}, {{"TOKEN", ""}, {"NEW", "n"}}, true};
  plugin::move_env_to_secrets(again, secrets);
  EXPECT_EQ(secrets.entries().at("plugin:fs"), R"({"NEW":"n","TOKEN":"t1"})");
  plugin::put_back_env(again, secrets);
  EXPECT_EQ(again.env, (std::map<std::string, std::string>{{"NEW", "n"}, {"TOKEN", "t1"}}));

  // A new record of an id never inherits what an earlier plugin left there.
  PluginConfig fresh{"fs", "Other", "x", {}, {{"TOKEN", ""}}, true};
  // With `known` false the saved "t1" is not read, and the empty TOKEN adds nothing. The map ends
  // up empty, which removes the entry.
  plugin::move_env_to_secrets(fresh, secrets, false);
  EXPECT_FALSE(secrets.entries().contains("plugin:fs"));

  PluginConfig none{"fs", "Files", "npx", {}, {}, true};
  // Here the record is known but lists no names, so the saved "A" is dropped and the entry goes
  // with it.
  secrets.set("plugin:fs", R"({"A":"1"})");
  plugin::move_env_to_secrets(none, secrets);
  EXPECT_FALSE(secrets.entries().contains("plugin:fs"));

  secrets.set("plugin:fs", "not json");
  plugin::put_back_env(none, secrets);
  EXPECT_TRUE(none.env.empty());

  // Two paths under the same failure: a record with a value has to write, and the error reaches
  // the caller; one without values just removes, and that error is swallowed.
  secrets.fail_with("keyring locked");
  PluginConfig failing{"fs", "Files", "npx", {}, {{"TOKEN", "t"}}, true};
  EXPECT_THROW(plugin::move_env_to_secrets(failing, secrets), Error);
  EXPECT_EQ(failing.env.at("TOKEN"), "t");  // nothing is lost when the save fails
  PluginConfig empty{"fs", "Files", "npx", {}, {}, true};
  EXPECT_NO_THROW(plugin::move_env_to_secrets(empty, secrets));

  // A keyring that cannot be read adds nothing to a start.
  secrets.fail_with(std::nullopt);
  secrets.set("plugin:fs", R"({"TOKEN":"t"})");
  // Failing reads are switched on after the entry is written, so a value exists that put_back_env
  // cannot get at.
  secrets.fail_reads_with("keyring locked");
  PluginConfig starting{"fs", "Files", "npx", {}, {{"TOKEN", ""}}, true};
  EXPECT_NO_THROW(plugin::put_back_env(starting, secrets));
  EXPECT_EQ(starting.env, (std::map<std::string, std::string>{{"TOKEN", ""}}));
}

}  // namespace
}  // namespace halvane::tools
