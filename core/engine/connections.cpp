// Changing the connections and the view of them: the stored list, the keys
// in the keyring and the registry are kept in step.
#include <algorithm>
#include <exception>
#include <utility>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "engine/secrets.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace halvane::engine {

namespace {

using providers::ProviderConfig;
using providers::ProviderPtr;
using InnerPtr = std::shared_ptr<Inner>;

asio::awaitable<std::vector<ProviderConfig>> copy_configs(InnerPtr inner) {
  auto guard = co_await inner->configs.read();
  co_return *guard;
}

asio::awaitable<void> reload(InnerPtr inner) {
  auto serial = co_await inner->reloading.lock();
  std::vector<ProviderConfig> configs = co_await copy_configs(inner);
  {
    auto store = co_await inner->store.lock();
    store->put("providers", configs);
  }
  std::vector<ProviderConfig> keyed = co_await with_keys(inner->secrets, std::move(configs));
  auto next = std::make_shared<const providers::Registry>(
      providers::Registry::from_configs(keyed, inner->registry_options));
  keyed.clear();
  {
    auto registry = co_await inner->registry.write();
    *registry = std::move(next);
    inner->registry_generation.fetch_add(1);
  }
  auto cache = co_await inner->models_cache.write();
  *cache = ModelsCache{};
}

asio::awaitable<std::optional<ProviderConfig>> stored_config(InnerPtr inner, std::string id) {
  auto guard = co_await inner->configs.read();
  for (const auto& c : *guard)
    if (c.id() == id) co_return c;
  co_return std::nullopt;
}

// Ollama and coding-agent connections have no key to keep or drop.
bool carries_key(const ProviderConfig& config) {
  return !std::holds_alternative<ProviderConfig::Ollama>(config.value) &&
         !std::holds_alternative<ProviderConfig::CliAgent>(config.value);
}

asio::awaitable<void> add(InnerPtr inner, ProviderConfig config) {
  // A reserved id would hand another secret to this connection.
  providers::check_connection_id(config.id());
  auto [stripped, key] = config.split_secret();
  const std::string id = stripped.id();
  if (key) {
    co_await set_secret(inner->secrets, id, std::move(*key));
  } else if (carries_key(stripped)) {
    std::optional<ProviderConfig> previous = co_await stored_config(inner, id);
    // A key kept for one server is never sent to another: the user enters
    // it again. A key stored without a connection (none is replaced) stays.
    if (previous && !key_may_follow(*previous, stripped)) co_await remove_secret(inner->secrets, id);
  }
  {
    auto configs = co_await inner->configs.write();
    std::erase_if(*configs, [&id](const ProviderConfig& c) { return c.id() == id; });
    configs->push_back(std::move(stripped));
  }
  co_await reload(inner);
}

asio::awaitable<void> remove(InnerPtr inner, std::string id) {
  {
    auto configs = co_await inner->configs.write();
    std::erase_if(*configs, [&id](const ProviderConfig& c) { return c.id() == id; });
  }
  // A reserved id names another secret (the cloud session, a search key),
  // which no connection owns.
  if (!providers::is_reserved_connection_id(id)) {
    try {
      co_await remove_secret(inner->secrets, id);
    } catch (const std::exception& e) {
      log::warning("removing a connection's key failed: " + error_text(e), {{"provider", id}});
    }
  }
  co_await reload(inner);
}

struct Probe {
  types::ProviderStatus status;
  types::ProviderKind kind = types::ProviderKind::ollama;
  std::string label;
  std::vector<types::ModelInfo> models;
};

// One connection's health and, when online, its models. The model list has
// the registry's listing limit, so one server that never answers cannot
// hold the whole view up.
asio::awaitable<std::optional<Probe>> probe(ProviderPtr provider, std::chrono::milliseconds models_limit) {
  if (!provider) co_return std::nullopt;
  Probe out;
  out.status = co_await provider->health();
  out.kind = provider->kind();
  out.label = provider->label();
  if (out.status.online) {
    try {
      out.models = co_await runtime::with_timeout(models_limit, provider->models());
    } catch (const std::exception&) {
      out.models.clear();
    }
  }
  co_return out;
}

asio::awaitable<std::vector<Connection>> view(InnerPtr inner) {
  std::shared_ptr<const providers::Registry> registry;
  std::uint64_t generation = 0;
  {
    auto guard = co_await inner->registry.read();
    registry = *guard;
    generation = inner->registry_generation.load();
  }
  std::vector<ProviderConfig> configs = co_await copy_configs(inner);
  std::shared_ptr<const types::Settings> settings = co_await Engine(inner).settings_snapshot();
  FailureMap failures = co_await Engine(inner).recent_failures();

  std::vector<asio::awaitable<std::optional<Probe>>> probes;
  std::vector<std::string> ids;
  for (const auto& c : configs) {
    probes.push_back(probe(registry->get(c.id()), inner->registry_options.models_limit));
    ids.push_back(c.id());
  }
  std::vector<std::optional<Probe>> results = co_await runtime::join_all(std::move(probes));
  std::vector<bool> secrets = co_await has_secrets(inner->secrets, std::move(ids));

  std::vector<Connection> out;
  std::vector<types::ModelInfo> listed;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    if (!results[i]) continue;
    Probe& p = *results[i];
    Connection c;
    c.config = configs[i].split_secret().first;
    c.kind = p.kind;
    c.label = std::move(p.label);
    c.enabled = !settings->disabled_providers.contains(configs[i].id());
    c.has_secret = secrets[i];
    c.status = std::move(p.status);
    c.note = connection_note(configs[i]);
    for (auto& m : p.models) {
      auto failure = failures.find(m.model_ref);
      c.models.push_back({m, settings->is_enabled(m.model_ref),
                          failure == failures.end() ? std::nullopt : std::optional(failure->second)});
      listed.push_back(std::move(m));
    }
    out.push_back(std::move(c));
  }

  auto table = std::make_shared<const router::ModelTable>(std::move(listed));
  auto cache = co_await inner->models_cache.write();
  // A reload since the registry was read means these are the models of
  // connections that may no longer exist.
  if (inner->registry_generation.load() == generation) *cache = ModelsCache{inner->clock->monotonic(), std::move(table)};
  co_return out;
}

}  // namespace

asio::awaitable<void> Engine::reload_providers() const { return reload(inner_); }

asio::awaitable<void> Engine::add_provider(ProviderConfig config) const { return add(inner_, std::move(config)); }

asio::awaitable<void> Engine::remove_provider(std::string id) const { return remove(inner_, std::move(id)); }

asio::awaitable<std::vector<Connection>> Engine::connections() const { return view(inner_); }

}  // namespace halvane::engine
