// Connections rescan, settings, web search keys, the UI's metadata and the
// plugin list.
#include <algorithm>
#include <map>
#include <utility>

#include "engine/autodetect.hpp"
#include "engine/operations.hpp"
#include "engine/secrets.hpp"
#include "providers/presets.hpp"
#include "runtime/runtime.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace halvane::engine::ops {

// --- connections, settings and meta ---------------------------------------------

asio::awaitable<std::uint32_t> rescan(Engine engine) {
  std::vector<providers::ProviderConfig> found = co_await providers::autodetect(engine.inner().autodetect);
  std::uint32_t added = 0;
  {
    auto configs = co_await engine.inner().configs.write();
    for (auto& config : found) {
      bool known = std::any_of(configs->begin(), configs->end(),
                               [&](const providers::ProviderConfig& c) { return c.id() == config.id(); });
      if (known) continue;
      configs->push_back(std::move(config));
      ++added;
    }
  }
  co_await engine.reload_providers();
  co_return added;
}

asio::awaitable<void> update_settings(Engine engine, types::Settings settings) {
  {
    auto store = co_await engine.inner().store.lock();
    store->put("settings", settings);
  }
  auto current = co_await engine.inner().settings.write();
  *current = std::make_shared<const types::Settings>(std::move(settings));
}

std::string search_key_id(types::SearchProvider provider) {
  return "search:" + std::string(record::enum_name(provider));
}

asio::awaitable<void> set_search_key(Engine engine, types::SearchProvider provider, std::optional<std::string> key) {
  std::string id = search_key_id(provider);
  std::string trimmed = key ? std::string(utf8::trim(*key)) : std::string();
  if (!trimmed.empty())
    co_await set_secret(engine.inner().secrets, std::move(id), std::move(trimmed));
  else
    co_await remove_secret(engine.inner().secrets, std::move(id));
}

asio::awaitable<std::vector<types::SearchProvider>> search_keys(Engine engine) {
  using types::SearchProvider;
  static constexpr SearchProvider keyed[] = {SearchProvider::ollama, SearchProvider::tavily, SearchProvider::brave};
  std::vector<std::string> ids;
  for (SearchProvider p : keyed) ids.push_back(search_key_id(p));
  auto secrets = engine.inner().secrets;
  // A keyring that cannot be read counts as holding no key.
  auto look = [secrets, ids = std::move(ids)] {
    std::vector<bool> out;
    for (const auto& id : ids) {
      try {
        out.push_back(secrets->get(id).has_value());
      } catch (const std::exception&) {
        out.push_back(false);
      }
    }
    return out;
  };
  std::vector<bool> present = co_await runtime::blocking(std::move(look));
  std::vector<SearchProvider> out;
  for (std::size_t i = 0; i < present.size(); ++i)
    if (present[i]) out.push_back(keyed[i]);
  co_return out;
}

asio::awaitable<std::vector<std::string>> search_chain(Engine engine) {
  using types::SearchProvider;
  types::Settings settings = co_await engine.settings();
  std::vector<SearchProvider> keys = co_await search_keys(engine);
  std::vector<providers::ProviderConfig> configs;
  {
    auto guard = co_await engine.inner().configs.read();
    configs = *guard;
  }
  auto has_key = [&](SearchProvider p) { return std::find(keys.begin(), keys.end(), p) != keys.end(); };
  bool searxng = settings.searxng_url && !utf8::blank(*settings.searxng_url);
  // Each back-end once, by what it is (an Ollama app search by its server).
  std::vector<std::pair<std::string, std::string>> chain;
  auto add = [&](std::string identity, std::string label) {
    for (const auto& c : chain)
      if (c.first == identity) return;
    chain.emplace_back(std::move(identity), std::move(label));
  };
  auto keyed = [&](SearchProvider p) {
    switch (p) {
      case SearchProvider::ollama: add("ollama", "Ollama web search"); break;
      case SearchProvider::tavily: add("tavily", "Tavily"); break;
      case SearchProvider::brave: add("brave", "Brave Search"); break;
      default: break;
    }
  };
  SearchProvider chosen = settings.search_provider;
  if (chosen == SearchProvider::searxng) {
    if (searxng) add("searxng", "SearXNG");
  } else if (chosen != SearchProvider::auto_ && has_key(chosen)) {
    keyed(chosen);
  }
  for (const auto& config : configs) {
    const auto* ollama = std::get_if<providers::ProviderConfig::Ollama>(&config.value);
    if (!ollama || settings.disabled_providers.count(ollama->id) || utf8::blank(ollama->base_url)) continue;
    add("ollama-app:" + ollama->base_url, "Ollama web search (app)");
  }
  for (SearchProvider p : keys) keyed(p);
  if (searxng) add("searxng", "SearXNG");
  add("duckduckgo", "DuckDuckGo");
  add("wikipedia", "Wikipedia");
  std::vector<std::string> labels;
  for (auto& c : chain) labels.push_back(std::move(c.second));
  co_return labels;
}

asio::awaitable<nlohmann::ordered_json> meta(Engine engine, const Pending& pending) {
  nlohmann::ordered_json presets = nlohmann::ordered_json::array();
  for (const auto& p : providers::openai_compat_presets()) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["base_url"] = std::string(p.base_url);
    o["name"] = std::string(p.name);
    presets.push_back(std::move(o));
  }
  std::vector<std::string> classifiers = engine.router()->classifier_names();
  std::string root = utf8::repair(engine.workspaces_root().string());
  std::vector<types::SearchProvider> keys = co_await search_keys(engine);
  std::vector<std::string> chain;
  if (pending.search_chain) {
    types::Settings settings = co_await engine.settings();
    chain = co_await pending.search_chain(engine, std::move(settings));
  } else
    chain = co_await search_chain(engine);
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

nlohmann::ordered_json PluginConfig::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = id;
  o["name"] = name;
  o["command"] = command;
  o["args"] = args;
  nlohmann::ordered_json e = nlohmann::ordered_json::object();
  for (const auto& [k, v] : env) e[k] = v;
  o["env"] = std::move(e);
  o["enabled"] = enabled;
  return o;
}

PluginConfig PluginConfig::read(const record::Node& node) {
  PluginConfig p;
  auto text = [](std::string& out) { return [&out](const record::Node& n) { out = record::string(n); }; };
  record::read_struct(node, "struct PluginConfig",
                      {{"id", false, text(p.id)},
                       {"name", true, text(p.name)},
                       {"command", true, text(p.command)},
                       {"args", false, [&](const record::Node& n) { p.args = record::strings(n); }},
                       {"env", false,
                        [&](const record::Node& n) {
                          std::map<std::string, std::string> sorted;
                          record::map(n, [&](const record::Member& m) { sorted[m.key] = record::string(m.value); });
                          p.env.assign(sorted.begin(), sorted.end());
                        }},
                       {"enabled", false, [&](const record::Node& n) { p.enabled = record::boolean(n); }}});
  return p;
}

std::string plugin_secret_id(std::string_view plugin_id) { return "plugin:" + std::string(plugin_id); }

std::string plugin_id_from_name(std::string_view name) {
  std::string id = slug(name, "plugin");
  std::replace(id.begin(), id.end(), '-', '_');
  return id;
}

namespace {

std::vector<PluginConfig> read_plugins(store::Store& store) {
  std::optional<std::string> text = store.get_text("plugins");
  if (!text) return {};
  return record::read_text(*text, [](const record::Node& n) { return record::list(n, &PluginConfig::read); });
}

void write_plugins(store::Store& store, const std::vector<PluginConfig>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : list) out.push_back(p.to_json());
  store.put_text("plugins", json::write(out));
}

void blank_env(PluginConfig& p) {
  for (auto& kv : p.env) kv.second.clear();
}

}  // namespace

asio::awaitable<std::vector<PluginConfig>> plugins(Engine engine) {
  std::vector<PluginConfig> list;
  {
    auto store = co_await engine.inner().store.lock();
    list = read_plugins(*store);
  }
  for (auto& p : list) blank_env(p);
  co_return list;
}

asio::awaitable<PluginConfig> save_plugin(Engine engine, PluginConfig plugin) {
  if (utf8::blank(plugin.name) || utf8::blank(plugin.command)) throw Error("a plugin needs a name and a command");
  if (utf8::blank(plugin.id)) plugin.id = plugin_id_from_name(plugin.name);
  std::string secret_id = plugin_secret_id(plugin.id);
  auto secrets = engine.inner().secrets;
  auto get = [secrets, secret_id] { return secrets->get(secret_id); };
  std::optional<std::string> stored_text = co_await runtime::blocking(std::move(get));
  std::map<std::string, std::string> stored;
  if (stored_text) {
    try {
      nlohmann::json parsed = nlohmann::json::parse(*stored_text);
      for (auto& [k, v] : parsed.items())
        if (v.is_string()) stored[k] = v.get<std::string>();
    } catch (const std::exception&) {
      stored.clear();  // an unreadable secret counts as none
    }
  }
  nlohmann::json secret = nlohmann::json::object();  // keys sorted
  for (const auto& [name, value] : plugin.env) {
    if (!value.empty())
      secret[name] = value;
    else if (auto it = stored.find(name); it != stored.end() && !it->second.empty())
      secret[name] = it->second;
  }
  if (!secret.empty()) {
    std::string text = json::write(secret);
    co_await set_secret(secrets, secret_id, std::move(text));
  } else {
    try {
      co_await remove_secret(secrets, secret_id);
    } catch (const std::exception&) {
      // Nothing of value is left under the id either way.
    }
  }
  blank_env(plugin);
  {
    auto store = co_await engine.inner().store.lock();
    std::vector<PluginConfig> list = read_plugins(*store);
    auto it = std::find_if(list.begin(), list.end(), [&](const PluginConfig& p) { return p.id == plugin.id; });
    if (it != list.end())
      *it = plugin;
    else
      list.push_back(plugin);
    write_plugins(*store, list);
  }
  co_return plugin;
}

asio::awaitable<void> delete_plugin(Engine engine, const Pending& pending, std::string id) {
  {
    auto store = co_await engine.inner().store.lock();
    std::vector<PluginConfig> list = read_plugins(*store);
    std::erase_if(list, [&](const PluginConfig& p) { return p.id == id; });
    write_plugins(*store, list);
  }
  try {
    std::string secret_id = plugin_secret_id(id);
    co_await remove_secret(engine.inner().secrets, std::move(secret_id));
  } catch (const std::exception&) {
    // The plugin is gone from the list; a key left behind is never read.
  }
  if (pending.forget_plugin) co_await pending.forget_plugin(engine, std::move(id));
}

}  // namespace halvane::engine::ops
