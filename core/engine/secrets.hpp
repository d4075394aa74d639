#pragma once
// The engine's use of the keyring. Its calls may wait on the session
// bus, so each runs on the blocking pool, never under an engine lock.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "providers/provider_config.hpp"
#include "store/secret_store.hpp"

namespace halvane::engine {

using SecretsPtr = std::shared_ptr<keychain::SecretStore>;

// Each configuration, in order, with the key stored under its id put back.
// A reserved id (another secret lives under it) is never looked up.
asio::awaitable<std::vector<providers::ProviderConfig>> with_keys(SecretsPtr secrets,
                                                                  std::vector<providers::ProviderConfig> configs);
// For each id, whether an entry is stored under it.
asio::awaitable<std::vector<bool>> has_secrets(SecretsPtr secrets, std::vector<std::string> ids);
asio::awaitable<void> set_secret(SecretsPtr secrets, std::string id, std::string value);
// Throws the keyring's error.
asio::awaitable<void> remove_secret(SecretsPtr secrets, std::string id);

}  // namespace halvane::engine
