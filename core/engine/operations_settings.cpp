// Connections rescan, settings, the UI's metadata (with the search keys the
// Engine keeps) and the plugin list.
#include <algorithm>
#include <map>
#include <utility>

#include "engine/autodetect.hpp"
#include "engine/inner.hpp"
#include "engine/operations.hpp"
#include "engine/secrets.hpp"
#include "providers/presets.hpp"
#include "runtime/runtime.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"
#include "util/text.hpp"

namespace halvane::engine::ops {

// --- connections, settings and meta ---------------------------------------------

asio::awaitable<std::uint32_t> rescan(Engine engine) {
  // Detection finishes before the write lock is taken, so users of the connection list don't wait
  // for it.
  std::vector<providers::ProviderConfig> found = co_await providers::autodetect(engine.inner().autodetect);
  std::uint32_t added = 0;
  {
    auto configs = co_await engine.inner().configs.write();
    for (auto& config : found) {
      // The id alone decides. A listed connection keeps its entry unchanged, and because the list
      // grows inside the loop, two finds with the same id add only the first. Three finds with one
      // already listed return 2.
      bool known = std::any_of(configs->begin(), configs->end(),
                               [&](const providers::ProviderConfig& c) { return c.id() == config.id(); });
      if (known) continue;
      configs->push_back(std::move(config));
      ++added;
    }
  }
  // The write lock ended with the block above. The reload runs even when nothing was added.
  co_await engine.reload_providers();
  co_return added;
}

asio::awaitable<void> update_settings(Engine engine, types::Settings settings) {
  {
    auto store = co_await engine.inner().store.lock();
    // Written to the store first: if this throws, the settings in memory stay as they were.
    store->put("settings", settings);
  }
  // A new object replaces the pointer instead of the old one being edited, so code still holding
  // the old pointer keeps reading one consistent set.
  auto current = co_await engine.inner().settings.write();
  *current = std::make_shared<const types::Settings>(std::move(settings));
}

asio::awaitable<nlohmann::ordered_json> meta(Engine engine) {
  nlohmann::ordered_json presets = nlohmann::ordered_json::array();
  for (const auto& p : providers::openai_compat_presets()) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["base_url"] = std::string(p.base_url);
    o["name"] = std::string(p.name);
    presets.push_back(std::move(o));
  }
  std::vector<std::string> classifiers = engine.router()->classifier_names();
  // A folder name may hold bytes that aren't UTF-8, which the JSON text can't carry.
  std::string root = utf8::repair(engine.workspaces_root().string());
  std::vector<types::SearchProvider> keys = co_await engine.search_keys();
  std::vector<std::string> chain = co_await engine.search_chain();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["classifiers"] = classifiers;
  out["openai_presets"] = std::move(presets);
  out["search_chain"] = chain;
  nlohmann::ordered_json key_list = nlohmann::ordered_json::array();
  for (auto k : keys) key_list.push_back(types::to_json(k));
  out["search_keys"] = std::move(key_list);
  out["workspaces_root"] = root;
  co_return out;
}

// --- plugins -----------------------------------------------------------------------

asio::awaitable<std::vector<PluginConfig>> plugins(Engine engine) {
  // A local list, so clearing the values below changes only what the caller gets. The variable
  // names stay, and the UI can still show which ones are set up.
  std::vector<PluginConfig> list = co_await engine.plugins();
  // Stored lists hold empty values already; a list written by hand must not
  // show the UI a value either.
  for (auto& p : list)
    for (auto& entry : p.env) entry.second.clear();
  co_return list;
}

asio::awaitable<PluginConfig> save_plugin(Engine engine, PluginConfig plugin) {
  co_return co_await engine.save_plugin(std::move(plugin));
}

asio::awaitable<void> delete_plugin(Engine engine, std::string id) { co_await engine.delete_plugin(std::move(id)); }

}  // namespace halvane::engine::ops
