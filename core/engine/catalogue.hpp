#pragma once
// The views of connections and models that the shell hands to the UI, and
// the two time windows of the model catalogue.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/provider_config.hpp"
#include "types/model.hpp"

namespace halvane::engine {

// A model list is reused while fewer than this many whole seconds have
// passed since it was fetched.
inline constexpr std::chrono::seconds models_fresh_for{60};
// A model that failed is left out of routing for this long.
inline constexpr std::chrono::seconds failure_remembered_for{600};

// Whether fewer than `window` whole seconds lie between `then` and `now`.
bool within(std::chrono::steady_clock::time_point then, std::chrono::steady_clock::time_point now,
            std::chrono::seconds window);

// (connection id, model id) to the error text of its recent failure.
using FailureMap = std::map<types::ModelRef, std::string>;

struct ModelView {
  types::ModelInfo info;
  bool enabled = true;
  std::optional<std::string> last_error;

  // The ModelInfo keys, then "enabled" and "last_error"; every key present.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ModelView&) const = default;
};

struct Connection {
  providers::ProviderConfig config;  // never carries its key
  types::ProviderKind kind = types::ProviderKind::ollama;
  std::string label;
  bool enabled = true;
  bool has_secret = false;
  types::ProviderStatus status;
  std::vector<ModelView> models;
  std::optional<std::string> note;

  // "config", "kind", "label", "enabled", "has_secret", "status", "models",
  // "note", in this order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const Connection&) const = default;
};

// The fixed explanation shown with some kinds of connection, if any.
std::optional<std::string> connection_note(const providers::ProviderConfig& config);

// Whether a stored key may stay with a connection that is replaced by
// `next` without a key of its own: only when it is the same kind of
// connection talking to the same origin (scheme, host and port), so a key
// never follows a connection to another server.
bool key_may_follow(const providers::ProviderConfig& previous, const providers::ProviderConfig& next);

}  // namespace halvane::engine
