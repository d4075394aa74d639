/*
 * Fetches account data with authenticated GETs and turns the JSON into plain records that are also
 * written to and read from local storage. Client::me and Client::deployments both go through
 * Client::get, which checks the address and the token before sending and turns failures into
 * exceptions; they then pick fields leniently from the parsed answer. Stored records are read more
 * strictly, through field tables in which a missing required field is an error. The base address
 * comes from the environment or a compiled-in default and is fixed once a Client is built.
 */
#include "providers/orvix_account.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "providers/openai_compat.hpp"
#include "providers/orvix_codec.hpp"
#include "util/base64.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/version.hpp"

#ifndef HALVANE_ORVIX_API_URL
// Applies only when the build does not define the macro; at run time ORVIX_API_URL still takes
// precedence over either.
#define HALVANE_ORVIX_API_URL "https://api.orvix.cloud"
#endif
#ifndef HALVANE_ORVIX_CONSOLE_URL
#define HALVANE_ORVIX_CONSOLE_URL "https://console.orvix.cloud"
#endif

namespace halvane::providers::orvix_account {

using record::Node;

namespace {

constexpr auto request_limit = std::chrono::seconds(20);
// An account or deployment list is a few KiB; a larger answer is no answer.
constexpr std::size_t max_answer = 16u << 20;
// A missing key, a value of another type and an empty string all read as null, so callers treat
// them alike. The pointer refers into `object` and is valid only while that stays alive and
// unchanged.
const std::string* nonempty_string(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const auto& s = it->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

// The order of `keys` is the order of preference, and an unusable value does not end the search:
// with servedModel "" and hfModelId "org/m", the second is returned.
std::optional<std::string> first_nonempty(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const std::string* s = nonempty_string(object, key)) return *s;
  return std::nullopt;
}

// The JSON parser stores non-negative integers as unsigned and negative ones as signed, so both
// kinds are handled. Fractions such as 1.5 give none, and so does a value above the int64 maximum,
// which would otherwise turn negative in the cast.
std::optional<std::int64_t> integer_i64(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// JSON from the cloud, with the shared nesting limit; invalid input reads as
// none.
std::optional<nlohmann::json> parse_limited(std::string_view text) {
  nlohmann::json value = json::parse(text);
  // Turning a discarded value into nullopt keeps unreadable input distinct from a valid JSON null,
  // which is returned as a value.
  if (value.is_discarded()) return std::nullopt;
  return value;
}


}  // namespace

// --- records ---------------------------------------------------------------

nlohmann::ordered_json Workspace::to_json() const {
  nlohmann::ordered_json o;
  o["id"] = id;
  o["name"] = name;
  o["role"] = role;
  return o;
}

// The flag in each row says whether the field is required: without "id" or "name" the read fails,
// while a missing "role" leaves it "".
Workspace Workspace::read(const Node& node) {
  Workspace w;
  record::read_struct(node, "struct Workspace",
                      {
                          {"id", true, [&](const Node& v) { w.id = record::string(v); }},
                          {"name", true, [&](const Node& v) { w.name = record::string(v); }},
                          {"role", false, [&](const Node& v) { w.role = record::string(v); }},
                      });
  return w;
}

nlohmann::ordered_json AccountInfo::to_json() const {
  nlohmann::ordered_json o;
  // An absent value is written as null, so the key is always present. Both branches are wrapped
  // because the conditional operator needs one common type.
  o["email"] = email ? nlohmann::ordered_json(*email) : nlohmann::ordered_json(nullptr);
  auto list = nlohmann::ordered_json::array();
  for (const auto& w : workspaces) list.push_back(w.to_json());
  o["workspaces"] = std::move(list);
  o["workspace_id"] = workspace_id ? nlohmann::ordered_json(*workspace_id) : nlohmann::ordered_json(nullptr);
  return o;
}

std::string AccountInfo::serialize() const { return json::write(to_json()); }

// "email" and "workspace_id" may be missing or null, and both cases give nullopt; "workspaces"
// must be there, though it may be an empty list. Each element goes through Workspace::read, so one
// bad workspace fails the whole record.
AccountInfo AccountInfo::read(const Node& node) {
  AccountInfo a;
  auto optional_text = [](const Node& v) { return record::optional(v, record::string); };
  record::read_struct(
      node, "struct AccountInfo",
      {
          {"email", false, [&](const Node& v) { a.email = optional_text(v); }},
          {"workspaces", true, [&](const Node& v) { a.workspaces = record::list(v, Workspace::read); }},
          {"workspace_id", false, [&](const Node& v) { a.workspace_id = optional_text(v); }},
      });
  return a;
}

AccountInfo AccountInfo::deserialize(std::string_view text) { return record::read_text(text, &AccountInfo::read); }

// Matches on id alone, so a workspace whose name or role changed stays selected. With ids "a" and
// "b", a previous "gone" gives "a"; an empty list gives none even when `previous` is set.
std::optional<std::string> choose_workspace(const std::optional<std::string>& previous,
                                            const std::vector<Workspace>& workspaces) {
  if (previous)
    for (const auto& w : workspaces)
      if (w.id == *previous) return previous;
  if (workspaces.empty()) return std::nullopt;
  return workspaces.front().id;
}

// Only an unusable id rejects the entry. Any other missing or mistyped field falls back to a
// default or none, so one odd field does not hide a deployment.
std::optional<Deployment> Deployment::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string* id = nonempty_string(value, "id");
  if (!id) return std::nullopt;
  Deployment d;
  d.id = *id;
  d.name = first_nonempty(value, {"name"}).value_or("Deployment");
  // hfModelId backs up both model fields: an entry that has only hfModelId "org/m" gets it as
  // `model` and as `served_model`.
  d.model = first_nonempty(value, {"model", "hfModelId"}).value_or("");
  d.served_model = first_nonempty(value, {"servedModel", "hfModelId"});
  d.status = first_nonempty(value, {"status"}).value_or("unknown");
  d.endpoint_url = first_nonempty(value, {"httpsEndpointUrl", "endpointUrl"});
  // Unlike the fields read with first_nonempty, an empty region is kept as "" and so differs from
  // a missing one.
  if (auto infra = value.find("infra"); infra != value.end() && infra->is_object())
    if (auto region = infra->find("region"); region != infra->end() && region->is_string())
      d.region = region->get<std::string>();
  // Entries that are not strings are dropped but empty strings stay: ["a","",3,"b"] becomes
  // ["a","","b"].
  if (auto list = value.find("allowlist"); list != value.end() && list->is_array())
    for (const auto& entry : *list)
      if (entry.is_string()) d.allowlist.push_back(entry.get<std::string>());
  d.api_key_prefix = first_nonempty(value, {"apiKeyPrefix"});
  if (auto created = value.find("createdAt"); created != value.end()) d.created_at = integer_i64(*created);
  return d;
}

// `out` must be null or a JSON object, since operator[] throws on other types. A key already
// present is overwritten where it stands; absent optionals are written as null.
void Deployment::write_fields(nlohmann::ordered_json& out) const {
  auto text_or_null = [](const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
  };
  out["id"] = id;
  out["name"] = name;
  out["model"] = model;
  out["served_model"] = text_or_null(served_model);
  out["status"] = status;
  out["endpoint_url"] = text_or_null(endpoint_url);
  out["region"] = text_or_null(region);
  out["allowlist"] = nlohmann::ordered_json(allowlist);
  out["api_key_prefix"] = text_or_null(api_key_prefix);
  out["created_at"] = created_at ? nlohmann::ordered_json(*created_at) : nlohmann::ordered_json(nullptr);
}

// --- addresses ---------------------------------------------------------------

std::string env_url(const char* name, std::string_view fallback) {
  std::string url(fallback);
  if (const char* value = std::getenv(name)) {
    // The view borrows the environment's own storage, so the text is copied into `url` before it
    // is trimmed of slashes and returned.
    std::string_view set(value);
    if (utf8::valid(set) && !text::trim(set).empty()) url = set;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string api_url() { return env_url("ORVIX_API_URL", HALVANE_ORVIX_API_URL); }
std::string console_url() { return env_url("ORVIX_CONSOLE_URL", HALVANE_ORVIX_CONSOLE_URL); }

bool may_carry_credentials(std::string_view url) {
  if (text::iequals_ascii(url.substr(0, 8), "https://")) return url.size() > 8;
  return text::iequals_ascii(url.substr(0, 7), "http://") &&
         openai_compat::locality_of(url) == types::Locality::local;
}

// --- the client ----------------------------------------------------------------

namespace {
runtime::HttpClientOptions client_options() {
  runtime::HttpClientOptions options;
  options.user_agent = "Halvane/" + std::string(halvane::version);
  return options;
}
}  // namespace

// The environment is read here, once; a later change of the variable does not affect an existing
// client.
Client::Client(std::string token) : Client(api_url(), std::move(token)) {}

// An address passed in directly may still end in "/". Paths given to get() start with one, so
// removing it keeps the joined address from having two.
Client::Client(std::string base_url, std::string token)
    : base_url_(std::move(base_url)), token_(std::move(token)), http_(client_options()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// `path` is taken by value because the coroutine may run after the caller's argument is gone; the
// Client itself must outlive the awaited call. Both checks below come before any network use, and
// anything but a 2xx answer with readable JSON ends in an exception.
asio::awaitable<nlohmann::json> Client::get(std::string path) const {
  // The token is a credential: an address the user (or a stray variable) set
  // to plain http elsewhere never receives it.
  if (!may_carry_credentials(base_url_))
    throw Error("refusing to send the Orvix session to " + base_url_ + ": only https addresses are used");
  // A token holding a line break would split the Authorization header, so it is refused before
  // with_bearer puts it there.
  if (!is_bearer_token(token_)) throw Error("the stored Orvix session is not a valid token; sign in again");

  runtime::HttpResponse response;
  try {
    auto request = runtime::HttpRequest::get(base_url_ + path).with_bearer(token_).with_timeout(request_limit);
    request.follow_redirects = false;  // a redirect would carry the token elsewhere
    response = co_await http_.send(std::move(request));
  } catch (...) {
    // Has to be called inside the handler, where the current exception is still available to be
    // given the address as context.
    rethrow_with_context("couldn't reach " + base_url_);
  }
  const int status = response.status();
  // This status gets its own exception type so callers can tell it from other failures. The body
  // is dropped unread, so a message in it is not shown.
  if (status == 401) {
    response.cancel();
    throw SessionExpired();
  }
  // A body that cannot be read is left as none, so the status still decides the error: a 2xx
  // becomes "could not be read", others get the general message.
  std::optional<std::string> body;
  try {
    body = utf8::repair(co_await response.read_all(max_answer));
  } catch (const Error&) {
  }
  std::optional<nlohmann::json> value = body ? parse_limited(*body) : std::nullopt;
  if (status >= 200 && status <= 299) {
    // A proxy or captive portal answering 200 with a page must not pass for
    // an empty account.
    if (!value) throw Error("Orvix: the answer could not be read (HTTP " + runtime::status_text(status) + ")");
    co_return std::move(*value);
  }
  // A string "message" wins over "error"; one of another type is passed over, so
  // {"message":5,"error":"boom"} reports "boom".
  std::string message = "request failed";
  if (value && value->is_object()) {
    if (auto m = value->find("message"); m != value->end() && m->is_string())
      message = m->get<std::string>();
    else if (auto e = value->find("error"); e != value->end() && e->is_string())
      message = e->get<std::string>();
  }
  std::string code = std::to_string(status) + " " + std::string(runtime::reason_phrase(status));
  throw Error("Orvix: " + message + " (HTTP " + code + ")");
}

// The email is taken from "user" only; one at the top level is ignored. Missing or mistyped parts
// leave their field empty, and only an answer that is not an object is an error.
asio::awaitable<Client::Me> Client::me() const {
  nlohmann::json answer = co_await get("/api/auth/me");
  if (!answer.is_object())
    throw Error("Orvix: the account answer could not be read");
  Me me;
  if (auto user = answer.find("user"); user != answer.end() && user->is_object())
    if (auto email = user->find("email"); email != user->end() && email->is_string())
      me.email = email->get<std::string>();
  if (auto teams = answer.find("teams"); teams != answer.end() && teams->is_array()) {
    for (const auto& team : *teams) {
      if (!team.is_object()) continue;
      auto id = team.find("id");
      // An empty id is accepted here, unlike in Deployment::from_json; only a missing or
      // non-string id skips the team.
      if (id == team.end() || !id->is_string()) continue;
      Workspace w;
      w.id = id->get<std::string>();
      auto name = team.find("name");
      w.name = name != team.end() && name->is_string() ? name->get<std::string>() : "Workspace";
      auto role = team.find("role");
      w.role = role != team.end() && role->is_string() ? role->get<std::string>() : "";
      me.workspaces.push_back(std::move(w));
    }
  }
  co_return me;
}

asio::awaitable<std::vector<Deployment>> Client::deployments(std::string workspace_id) const {
  // Encoding keeps an id from changing the query: "my team/x" is sent as my%20team%2Fx.
  nlohmann::json answer = co_await get("/api/deployments?teamId=" + text::percent_encode(workspace_id));
  if (!answer.is_object())
    throw Error("Orvix: the deployment list could not be read");
  std::vector<Deployment> out;
  // A missing or mistyped list reads as no deployments, and entries that from_json refuses are
  // left out without an error.
  if (auto list = answer.find("deployments"); list != answer.end() && list->is_array())
    for (const auto& entry : *list)
      if (auto d = Deployment::from_json(entry)) out.push_back(std::move(*d));
  co_return out;
}

}  // namespace halvane::providers::orvix_account
