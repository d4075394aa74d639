#include "engine/engine.hpp"
#include "engine/inner.hpp"

#include <exception>
#include <utility>

#include "engine/secrets.hpp"
#include "runtime/runtime.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "vorla/vorla.hpp"

namespace halvane::engine {

namespace {

// A stored settings record that no longer reads (a damaged database, a
// record of another version) is no reason to refuse to start: the defaults
// stand in, and the stored text stays until the user saves settings again.
types::Settings settings_from(const std::optional<std::string>& text) {
  if (!text) return {};
  try {
    return types::Settings::deserialize(*text);
  } catch (const std::exception& e) {
    log::warning("stored settings unreadable, starting with the defaults: " + error_text(e));
    return {};
  }
}

struct Loaded {
  std::optional<std::string> settings_text;
  std::optional<std::vector<providers::ProviderConfig>> configs;
};

}  // namespace

Inner::Inner(store::Store store_, std::shared_ptr<keychain::SecretStore> secrets_,
             std::vector<providers::ProviderConfig> configs_, std::shared_ptr<const providers::Registry> registry_,
             types::Settings settings_, std::shared_ptr<const router::Router> router_,
             std::filesystem::path workspaces_root_, std::shared_ptr<const Clock> clock_,
             providers::RegistryOptions registry_options_)
    : store(std::move(store_)),
      secrets(std::move(secrets_)),
      configs(std::move(configs_)),
      registry(std::move(registry_)),
      settings(std::make_shared<const types::Settings>(std::move(settings_))),
      router(std::move(router_)),
      workspaces_root(std::move(workspaces_root_)),
      clock(std::move(clock_)),
      registry_options(registry_options_) {}

router::Router build_router(const std::optional<std::filesystem::path>& model_dir) {
  router::Router::ClassifierList classifiers;
  if (model_dir) {
    try {
      classifiers.push_back(std::make_shared<const vorla::Vorla>(vorla::Vorla::load(*model_dir)));
    } catch (const std::exception& e) {
      log::warning("router model unavailable, routing without classification: " + error_text(e));
    }
  }
  return router::Router(std::move(classifiers));
}

asio::awaitable<Engine> Engine::open(std::filesystem::path data_dir, std::optional<std::filesystem::path> model_dir,
                                     std::shared_ptr<keychain::SecretStore> secrets, EngineOptions options) {
  if (!options.clock) options.clock = system_clock();
  store::OpenOptions store_options;
  store_options.clock = options.clock;
  store::Store store = store::Store::open(data_dir / "router.db", store_options);
  co_return co_await with_store(std::move(store), std::move(model_dir), std::move(secrets), std::move(options));
}

asio::awaitable<Engine> Engine::with_store(store::Store store, std::optional<std::filesystem::path> model_dir,
                                           std::shared_ptr<keychain::SecretStore> secrets, EngineOptions options) {
  if (!options.clock) options.clock = system_clock();
  if (!secrets) throw Error("the engine needs a secret store");

  Loaded loaded;
  loaded.settings_text = store.get_text("settings");
  // A connection list that does not read stays an error: starting without
  // it would write an empty or detected list over the user's connections.
  loaded.configs = store.get<std::vector<providers::ProviderConfig>>("providers");
  types::Settings settings = settings_from(loaded.settings_text);

  std::vector<providers::ProviderConfig> configs;
  if (loaded.configs) {
    configs = std::move(*loaded.configs);
  } else {
    // The very first start: what is found is stored even when it is
    // nothing, so later starts never probe again.
    configs = co_await providers::autodetect(options.autodetect);
    store.put("providers", configs);
  }

  std::vector<providers::ProviderConfig> keyed = co_await with_keys(secrets, configs);
  // g++ 12: a lambda written inside a co_await expression is destroyed twice.
  auto load = [model_dir] { return build_router(model_dir); };
  router::Router router = co_await runtime::blocking(std::move(load));
  auto registry = std::make_shared<const providers::Registry>(providers::Registry::from_configs(keyed, options.registry));
  keyed.clear();

  std::filesystem::path root = options.workspaces_root ? *options.workspaces_root : default_workspaces_root();
  auto inner = std::make_shared<Inner>(std::move(store), std::move(secrets), std::move(configs), std::move(registry),
                                       std::move(settings), std::make_shared<const router::Router>(std::move(router)),
                                       std::move(root), options.clock, options.registry);
  inner->autodetect = options.autodetect;
  inner->routine_turn = std::move(options.routine_turn);
  inner->routine_time_limit = options.routine_time_limit;
  co_return Engine(std::move(inner));
}

namespace {

asio::awaitable<std::shared_ptr<const types::Settings>> read_settings(std::shared_ptr<Inner> inner) {
  auto guard = co_await inner->settings.read();
  co_return *guard;
}

asio::awaitable<types::Settings> copy_settings(std::shared_ptr<Inner> inner) {
  std::shared_ptr<const types::Settings> snapshot = co_await read_settings(inner);
  co_return *snapshot;
}

}  // namespace

// Each operation hands its coroutine a copy of the shared state, so the
// operation stays valid even when this handle is gone before it starts.
asio::awaitable<types::Settings> Engine::settings() const { return copy_settings(inner_); }

asio::awaitable<std::shared_ptr<const types::Settings>> Engine::settings_snapshot() const {
  return read_settings(inner_);
}

std::filesystem::path Engine::workspace_of(const types::Agent& agent) const {
  return workspace_folder(agent, inner_->workspaces_root);
}

std::string Engine::save_attachments(const types::Agent& agent, const std::vector<Attachment>& attachments) const {
  return engine::save_attachments(workspace_of(agent) / "uploads", attachments);
}

const std::filesystem::path& Engine::workspaces_root() const { return inner_->workspaces_root; }
const std::shared_ptr<const router::Router>& Engine::router() const { return inner_->router; }
const Clock& Engine::clock() const { return *inner_->clock; }

bool Engine::routine_running() const {
  return inner_->running_routines.with([](const std::set<std::string>& ids) { return !ids.empty(); });
}

}  // namespace halvane::engine
