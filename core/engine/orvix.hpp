#pragma once
// The views of the cloud account and its deployments that the shell hands
// to the UI. Neither is stored; both are built each time they are asked for.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/orvix_account.hpp"

namespace halvane::engine {

// A deployment with the id of the connection linked to it, if any.
struct OrvixDeploymentView {
  providers::orvix_account::Deployment deployment;
  std::optional<std::string> connection_id;

  nlohmann::ordered_json to_json() const;
  bool operator==(const OrvixDeploymentView&) const = default;
};

struct OrvixAccountView {
  bool signed_in = false;
  std::optional<std::string> email;
  std::vector<providers::orvix_account::Workspace> workspaces;
  std::optional<std::string> workspace_id;
  std::optional<std::int64_t> expires_at;
  bool login_pending = false;
  std::optional<std::string> login_error;
  std::string console_url;

  nlohmann::ordered_json to_json() const;
  bool operator==(const OrvixAccountView&) const = default;
};

}  // namespace halvane::engine
