#pragma once
// The Orvix cloud account: the records the application keeps about it and
// the small HTTP client of its account API (orvix_codec.hpp holds the
// encoding primitives it and the browser sign-in are built from).
//
// The session token is a bearer credential: it travels only over https (or
// plain http to this machine, for a local test cloud), never into the
// database, a log or a view.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/http_client.hpp"
#include "util/error.hpp"
#include "util/record.hpp"

namespace halvane::providers::orvix_account {

// The keyring id of the session token.
inline constexpr std::string_view token_secret_id = "orvix-account";
// The store key of the account record.
inline constexpr std::string_view account_key = "orvix_account";

// One workspace (the cloud calls them teams) of the account.
struct Workspace {
  std::string id;
  std::string name;
  std::string role;  // the user's role there, as the cloud names it

  nlohmann::ordered_json to_json() const;
  static Workspace read(const record::Node& node);
  bool operator==(const Workspace&) const = default;
};

// The signed-in account as the application keeps it (store key
// "orvix_account"). The session token is never part of it.
struct AccountInfo {
  std::optional<std::string> email;
  std::vector<Workspace> workspaces;
  std::optional<std::string> workspace_id;  // the selected workspace

  nlohmann::ordered_json to_json() const;
  std::string serialize() const;
  static AccountInfo read(const record::Node& node);
  static AccountInfo deserialize(std::string_view text);
  bool operator==(const AccountInfo&) const = default;
};

// The workspace that stays selected: `previous` when it is still among
// `workspaces`, else the first one, else none.
std::optional<std::string> choose_workspace(const std::optional<std::string>& previous,
                                            const std::vector<Workspace>& workspaces);

// One model deployment of a workspace, read from the cloud's camelCase JSON.
struct Deployment {
  std::string id;
  std::string name;
  std::string model;
  std::optional<std::string> served_model;
  std::string status;
  std::optional<std::string> endpoint_url;
  std::optional<std::string> region;
  std::vector<std::string> allowlist;
  std::optional<std::string> api_key_prefix;
  std::optional<std::int64_t> created_at;

  // None unless "id" is a non-empty string.
  static std::optional<Deployment> from_json(const nlohmann::json& value);
  // Its snake_case fields, in order, appended to `out` (the deployment view
  // writes them at its top level).
  void write_fields(nlohmann::ordered_json& out) const;
  bool operator==(const Deployment&) const = default;
};

// The error of an answer with status 401.
class SessionExpired : public Error {
 public:
  SessionExpired() : Error("Your Orvix session has expired. Sign in again.") {}
};

// The value of environment variable `name` when it is set, valid UTF-8 and
// not blank (taken untrimmed), else `fallback`; every trailing "/" removed.
std::string env_url(const char* name, std::string_view fallback);
// The account API's address ("ORVIX_API_URL" or the built-in one).
std::string api_url();
// The console's address ("ORVIX_CONSOLE_URL" or the built-in one).
std::string console_url();

// Whether a bearer credential may be sent to `url`: https, or plain http to
// a loopback host (localhost, 127.0.0.0/8, [::1]).
bool may_carry_credentials(std::string_view url);

// The account API client: immutable, made per operation from the token.
class Client {
 public:
  explicit Client(std::string token);
  Client(std::string base_url, std::string token);

  const std::string& base_url() const { return base_url_; }

  // One authenticated GET of base address + path; the parsed JSON answer.
  asio::awaitable<nlohmann::json> get(std::string path) const;

  struct Me {
    std::optional<std::string> email;
    std::vector<Workspace> workspaces;
  };
  asio::awaitable<Me> me() const;
  asio::awaitable<std::vector<Deployment>> deployments(std::string workspace_id) const;

 private:
  std::string base_url_;
  std::string token_;
  runtime::HttpClient http_;
};

}  // namespace halvane::providers::orvix_account
