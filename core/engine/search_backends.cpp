// The search chain: the preferred service first, then every local Ollama
// app, the keyed services that have a key, SearXNG, and the two keyless
// services, so the chain is never empty.
#include "engine/search_backends.hpp"

#include <algorithm>
#include <utility>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

namespace halvane::engine {

using types::SearchProvider;
using web::SearchBackend;

namespace {

// These are the services search_keys asks about, in the order it reports them. search_backends
// names the same three itself, so a new keyed service has to be added in both places.
constexpr SearchProvider keyed[] = {SearchProvider::ollama, SearchProvider::tavily, SearchProvider::brave};

std::string name_of(SearchProvider p) { return types::to_json(p).get<std::string>(); }

struct Keys {
  std::optional<std::string> ollama, tavily, brave;
};

// A read that fails counts as no key.
std::optional<std::string> read_key(keychain::SecretStore& secrets, SearchProvider p) {
  // Each read has its own try, so one failing entry leaves the other lookups of the same job
  // standing.
  try {
    return secrets.get(search_key_id(p));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The id is built from the provider's JSON name: changing that name would leave a key already
// stored under the old id unfound.
std::string search_key_id(SearchProvider provider) { return "search:" + name_of(provider); }

// The settings are held by reference across every suspension, so the caller keeps them alive until
// the chain is returned.
asio::awaitable<std::vector<SearchBackend>> Engine::search_backends(const types::Settings& settings) const {
  std::vector<SearchBackend> apps;
  {
    // The read guard ends with this block, so the configurations are not locked while the keyring
    // is waited on.
    auto configs = co_await inner_->configs.read();
    for (const auto& c : *configs)
      if (const auto* o = std::get_if<providers::ProviderConfig::Ollama>(&c.value))
        if (!settings.disabled_providers.contains(o->id)) apps.push_back(SearchBackend::OllamaApp(o->base_url));
  }
  auto secrets = inner_->secrets;
  auto job = [secrets] {
    return Keys{read_key(*secrets, SearchProvider::ollama), read_key(*secrets, SearchProvider::tavily),
                read_key(*secrets, SearchProvider::brave)};
  };
  Keys keys = co_await runtime::blocking(std::move(job));
  std::optional<SearchBackend> searxng;
  if (settings.searxng_url && !text::blank(*settings.searxng_url)) searxng = SearchBackend::SearXng(*settings.searxng_url);

  std::optional<SearchBackend> ollama, tavily, brave;
  if (keys.ollama) ollama = SearchBackend::OllamaCloud(*keys.ollama);
  if (keys.tavily) tavily = SearchBackend::Tavily(*keys.tavily);
  if (keys.brave) brave = SearchBackend::Brave(*keys.brave);

  // Entries here may be empty or repeated; the last loop drops both. With tavily preferred, keys
  // for tavily and brave, and one local app, the order is tavily, app, empty, tavily, brave,
  // empty, DuckDuckGo, Wikipedia, and the chain becomes tavily, app, brave, DuckDuckGo, Wikipedia.
  std::vector<std::optional<SearchBackend>> order;
  // A preferred service without a key or address pushes an empty entry, so the chain simply starts
  // with the next one.
  switch (settings.search_provider) {
    case SearchProvider::auto_: break;
    case SearchProvider::ollama: order.push_back(ollama); break;
    case SearchProvider::tavily: order.push_back(tavily); break;
    case SearchProvider::brave: order.push_back(brave); break;
    case SearchProvider::searxng: order.push_back(searxng); break;
  }
  for (auto& a : apps) order.emplace_back(std::move(a));
  for (auto* e : {&ollama, &tavily, &brave, &searxng}) order.push_back(*e);
  order.emplace_back(SearchBackend::DuckDuckGo());
  order.emplace_back(SearchBackend::Wikipedia());

  std::vector<SearchBackend> chain;
  // The first of equal entries wins, which is what keeps the preferred service in front when it
  // comes round again in its usual place.
  for (auto& e : order)
    if (e && std::find(chain.begin(), chain.end(), *e) == chain.end()) chain.push_back(std::move(*e));
  co_return chain;
}

asio::awaitable<std::vector<std::string>> Engine::search_chain() const {
  // The snapshot stays in this frame because search_backends only refers to it.
  auto settings = co_await settings_snapshot();
  auto chain = co_await search_backends(*settings);
  std::vector<std::string> labels;
  for (const auto& b : chain) labels.emplace_back(b.label());
  co_return labels;
}

asio::awaitable<std::vector<SearchProvider>> Engine::search_keys() const {
  auto secrets = inner_->secrets;
  auto job = [secrets] {
    std::vector<SearchProvider> out;
    for (auto p : keyed)
      if (read_key(*secrets, p)) out.push_back(p);
    return out;
  };
  co_return co_await runtime::blocking(std::move(job));
}

// A missing or blank key removes the entry, and other keys lose their surrounding space before
// they are stored. Unlike a failed read, a failed write is not caught here.
asio::awaitable<void> Engine::set_search_key(SearchProvider provider, std::optional<std::string> key) const {
  auto secrets = inner_->secrets;
  std::string id = search_key_id(provider);
  std::optional<std::string> trimmed;
  if (key && !text::blank(*key)) trimmed = std::string(text::trim(*key));
  auto job = [secrets, id = std::move(id), trimmed = std::move(trimmed)] {
    if (trimmed)
      secrets->set(id, *trimmed);
    else
      secrets->remove(id);
  };
  co_await runtime::blocking(std::move(job));
}

}  // namespace halvane::engine
