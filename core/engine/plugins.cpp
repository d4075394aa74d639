// Plugin records, their secret env values and their running servers.
#include "engine/plugins.hpp"

#include <algorithm>
#include <utility>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "engine/workspace.hpp"
#include "runtime/runtime.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halvane::engine {

using tools::McpServerPtr;
using tools::PluginConfig;

namespace {

std::vector<PluginConfig> read_list(store::Store& store) { return tools::read_plugins(store.get_text("plugins")); }

// Drops the slot of `id`: the map's handle on its server goes, and the
// process ends once no turn in progress holds the server any more.
void forget(Inner& inner, const std::string& id) {
  std::shared_ptr<PluginSlot> slot;
  inner.running_plugins.slots.with([&](auto& slots) {
    if (auto it = slots.find(id); it != slots.end()) {
      slot = std::move(it->second);
      slots.erase(it);
    }
  });
  // A start in progress holds the slot's lock; it finishes on the dropped
  // slot, so its server lives only as long as the turn that asked for it.
  if (slot)
    if (auto running = slot->running.try_lock()) (*running)->reset();
}

}  // namespace

asio::awaitable<std::vector<PluginConfig>> Engine::plugins() const {
  auto store = co_await inner_->store.lock();
  co_return read_list(*store);
}

asio::awaitable<McpServerPtr> Engine::plugin_server(std::string id, bool restart) const {
  std::vector<PluginConfig> list = co_await plugins();
  auto found = std::find_if(list.begin(), list.end(), [&](const PluginConfig& p) { return p.id == id && p.enabled; });
  // Switched off: a server already running stays in the map until the
  // plugin is deleted or started anew; it is just not offered.
  if (found == list.end()) co_return nullptr;
  PluginConfig merged = std::move(*found);
  auto secrets = inner_->secrets;
  auto job = [secrets, merged = std::move(merged)]() mutable {
    tools::plugin::put_back_env(merged, *secrets);
    return std::move(merged);
  };
  merged = co_await runtime::blocking(std::move(job));

  std::shared_ptr<PluginSlot> slot = inner_->running_plugins.slots.with([&](auto& slots) {
    auto& s = slots[id];
    if (!s) s = std::make_shared<PluginSlot>();
    return s;
  });
  // Held through the start: a second request for this plugin waits and then
  // reuses the new server; requests for other plugins do not wait.
  auto running = co_await slot->running.lock();
  if (!restart && *running && (*running)->config == merged && (*running)->server->is_running())
    co_return (*running)->server;
  running->reset();
  McpServerPtr server = co_await tools::McpServer::start(merged, inner_->running_plugins.limits);
  *running = RunningPlugin{std::move(merged), server};
  co_return server;
}

asio::awaitable<std::vector<types::ToolSpec>> Engine::test_plugin(std::string id) const {
  // A fresh start, so the user sees what the plugin offers now.
  McpServerPtr server = co_await plugin_server(std::move(id), true);
  if (!server) throw Error("plugin not found or switched off");
  co_return server->tools();
}

asio::awaitable<PluginConfig> Engine::save_plugin(PluginConfig plugin) const {
  if (text::blank(plugin.name) || text::blank(plugin.command)) throw Error("a plugin needs a name and a command");
  if (text::blank(plugin.id)) {
    plugin.id = slug(plugin.name, "plugin");
    std::replace(plugin.id.begin(), plugin.id.end(), '-', '_');
  }
  bool known = false;
  {
    auto store = co_await inner_->store.lock();
    auto list = read_list(*store);
    known = std::any_of(list.begin(), list.end(), [&](const PluginConfig& p) { return p.id == plugin.id; });
  }
  auto secrets = inner_->secrets;
  auto job = [secrets, plugin = std::move(plugin), known]() mutable {
    tools::plugin::move_env_to_secrets(plugin, *secrets, known);
    return std::move(plugin);
  };
  plugin = co_await runtime::blocking(std::move(job));
  {
    auto store = co_await inner_->store.lock();
    auto list = read_list(*store);
    auto it = std::find_if(list.begin(), list.end(), [&](const PluginConfig& p) { return p.id == plugin.id; });
    if (it != list.end())
      *it = plugin;
    else
      list.push_back(plugin);
    store->put_text("plugins", tools::plugins_json(list));
  }
  // The running server is left alone: the next start request compares its
  // configuration with the stored one and starts afresh when they differ.
  co_return plugin;
}

asio::awaitable<void> Engine::delete_plugin(std::string id) const {
  {
    auto store = co_await inner_->store.lock();
    auto list = read_list(*store);
    std::erase_if(list, [&](const PluginConfig& p) { return p.id == id; });
    store->put_text("plugins", tools::plugins_json(list));
  }
  auto secrets = inner_->secrets;
  auto job = [secrets, id] {
    try {
      secrets->remove(tools::plugin::secret_id(id));
    } catch (const std::exception&) {
      // The record is gone; a stale entry is never read for a new record.
    }
  };
  co_await runtime::blocking(std::move(job));
  forget(*inner_, id);
}

}  // namespace halvane::engine
