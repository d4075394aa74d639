/*
 * Runs keyring calls as jobs on the blocking pool while the calling coroutine waits. Each job owns
 * its arguments and a share of the store, so it depends on nothing in the caller's frame. A list
 * is handled in a single job, and an error from one lookup ends the whole list.
 */
#include "engine/secrets.hpp"

#include <utility>

#include "providers/registry.hpp"
#include "runtime/runtime.hpp"

namespace halvane::engine {

asio::awaitable<std::vector<providers::ProviderConfig>> with_keys(SecretsPtr secrets,
                                                                  std::vector<providers::ProviderConfig> configs) {
  // Each job is built in a statement of its own: g++ 12 destroys a lambda
  // written inside a co_await expression twice.
  auto job = [secrets, configs = std::move(configs)] {
    std::vector<providers::ProviderConfig> keyed;
    keyed.reserve(configs.size());
    for (const auto& c : configs) {
      std::optional<std::string> key;
      // A reserved id leaves the key empty but its configuration is still added, so results match
      // the input one for one.
      if (!providers::is_reserved_connection_id(c.id())) key = secrets->get(c.id());
      keyed.push_back(c.with_secret(std::move(key)));
    }
    return keyed;
  };
  co_return co_await runtime::blocking(std::move(job));
}

asio::awaitable<std::vector<bool>> has_secrets(SecretsPtr secrets, std::vector<std::string> ids) {
  auto job = [secrets, ids = std::move(ids)] {
    std::vector<bool> out;
    out.reserve(ids.size());
    // The reserved test comes first and short-circuits: such an id gives false without a keyring
    // call.
    for (const auto& id : ids) out.push_back(!providers::is_reserved_connection_id(id) && secrets->get(id).has_value());
    return out;
  };
  co_return co_await runtime::blocking(std::move(job));
}

asio::awaitable<void> set_secret(SecretsPtr secrets, std::string id, std::string value) {
  // The value is passed on as given, without the trimming that set_search_key does.
  auto job = [secrets, id = std::move(id), value = std::move(value)] { secrets->set(id, value); };
  co_await runtime::blocking(std::move(job));
}

asio::awaitable<void> remove_secret(SecretsPtr secrets, std::string id) {
  auto job = [secrets, id = std::move(id)] { secrets->remove(id); };
  co_await runtime::blocking(std::move(job));
}

}  // namespace halvane::engine
