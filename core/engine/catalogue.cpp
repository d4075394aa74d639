// The model catalogue: the cached model list, the memory of recent
// failures, the routable models and the views of connections and models.
#include "engine/catalogue.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>
#include <utility>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "util/text.hpp"

namespace halvane::engine {

namespace {

using providers::ProviderConfig;
using InnerPtr = std::shared_ptr<Inner>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Gives the part in lower case, so hosts that differ only in case compare equal. libcurl allocates
// the text it returns, which is why it is copied and then handed to curl_free.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out = text::ascii_lower(text);
  curl_free(text);
  return out;
}

// "scheme://host:port" with the scheme's default port filled in, or none
// for a text that is no URL.
std::optional<std::string> origin(const std::string& base_url) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  // CURLU_GUESS_SCHEME accepts a text without a scheme too: a bare "localhost" is read as http and
  // ends up with port 80.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base_url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(url.get(), CURLUPART_HOST, 0);
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return *scheme + "://" + *host + ":" + *port;
}

// Two missing addresses match; a missing and a given one don't. Paths play no part: https on a
// host with /v1 matches https on the same host with port 443 and /v2.
bool same_origin(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  auto oa = origin(*a);
  // Without the check on oa, two texts that are no URL would match, since two empty optionals
  // compare equal.
  return oa && oa == origin(*b);
}

// Takes the write lock although callers want only the result, because expired entries are erased
// in the same pass. The returned map is a copy without the times, usable after the lock is gone.
asio::awaitable<FailureMap> prune_failures(InnerPtr inner) {
  auto failures = co_await inner->failures.write();
  const auto now = inner->clock->monotonic();
  FailureMap out;
  for (auto it = failures->begin(); it != failures->end();) {
    if (!within(it->second.at, now, failure_remembered_for)) {
      it = failures->erase(it);
    } else {
      out.emplace(it->first, it->second.error);
      ++it;
    }
  }
  co_return out;
}

// A repeated failure overwrites the entry, so its time restarts and the latest error is kept.
asio::awaitable<void> note_failure(InnerPtr inner, types::ModelRef model, std::string error) {
  auto failures = co_await inner->failures.write();
  (*failures)[std::move(model)] = FailureEntry{inner->clock->monotonic(), std::move(error)};
}

asio::awaitable<void> forget_failure(InnerPtr inner, types::ModelRef model) {
  auto failures = co_await inner->failures.write();
  failures->erase(model);
}

// Serves the cached table while it is fresh and lists anew otherwise. The cache isn't locked
// during the listing, so callers that arrive meanwhile may list as well.
asio::awaitable<std::shared_ptr<const router::ModelTable>> cached_table(InnerPtr inner) {
  {
    // The block ends this read lock before the write lock on the same cache is asked for below.
    auto cache = co_await inner->models_cache.read();
    if (cache->listed_at && cache->table && within(*cache->listed_at, inner->clock->monotonic(), models_fresh_for))
      co_return cache->table;
  }
  std::vector<types::ModelInfo> listed;
  std::uint64_t generation = 0;
  {
    // Held over the whole listing: a reload of the connections waits for it.
    auto registry = co_await inner->registry.read();
    generation = inner->registry_generation.load();
    listed = co_await (*registry)->all_models();
  }
  const auto now = inner->clock->monotonic();
  auto table = std::make_shared<const router::ModelTable>(std::move(listed));
  auto cache = co_await inner->models_cache.write();
  // If the connections changed after the listing, say from generation 4 to 5, the old table still
  // goes to this caller but isn't cached for later ones.
  if (inner->registry_generation.load() == generation) *cache = ModelsCache{now, table};
  co_return table;
}

// Drops recently failed models, except the pinned one. With models A, B and C, failures for A and
// B, and B pinned, the result holds B and C.
asio::awaitable<std::shared_ptr<const router::ModelTable>> routable(InnerPtr inner,
                                                                   std::optional<types::ModelRef> pinned) {
  FailureMap failures = co_await prune_failures(inner);
  std::shared_ptr<const router::ModelTable> table = co_await cached_table(inner);
  auto left_out = [&](const types::ModelInfo& m) {
    return !(pinned && m.model_ref == *pinned) && failures.contains(m.model_ref);
  };
  const auto& models = table->models();
  // The usual case hands out the shared cached table without copying it.
  if (failures.empty() || std::none_of(models.begin(), models.end(), left_out)) co_return table;
  // Rare (a model failed in the last minutes): a table of the rest, for
  // this request only.
  std::vector<types::ModelInfo> rest;
  rest.reserve(models.size());
  std::copy_if(models.begin(), models.end(), std::back_inserter(rest), [&](const auto& m) { return !left_out(m); });
  co_return std::make_shared<const router::ModelTable>(std::move(rest));
}

}  // namespace

// The end is exclusive: with a window of 60 seconds, an age of 59 counts and 60 doesn't.
bool within(std::chrono::steady_clock::time_point then, std::chrono::steady_clock::time_point now,
            std::chrono::seconds window) {
  return now - then < window;
}

nlohmann::ordered_json ModelView::to_json() const {
  nlohmann::ordered_json o = info.to_json();
  o["enabled"] = enabled;
  o["last_error"] = last_error ? nlohmann::ordered_json(*last_error) : nlohmann::ordered_json(nullptr);
  return o;
}

nlohmann::ordered_json Connection::to_json() const {
  nlohmann::ordered_json o;
  o["config"] = config.serialize();
  o["kind"] = types::to_json(kind);
  o["label"] = label;
  o["enabled"] = enabled;
  o["has_secret"] = has_secret;
  o["status"] = status.to_json();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : models) list.push_back(m.to_json());
  o["models"] = std::move(list);
  o["note"] = note ? nlohmann::ordered_json(*note) : nlohmann::ordered_json(nullptr);
  return o;
}

std::optional<std::string> connection_note(const ProviderConfig& config) {
  if (const auto* cli = std::get_if<ProviderConfig::CliAgent>(&config.value)) {
    if (cli->agent == providers::CliKind::claude_code)
      return "Its own tools and MCP servers are off; it uses your agents' Halvane tools, with the usual approvals.";
    return "Runs in an empty sandbox folder. This CLI can't fully disable its own tools.";
  }
  if (std::holds_alternative<ProviderConfig::Orvix>(config.value)) return "Orvix deployment";
  return std::nullopt;
}

// Decides whether a key may be carried over from the previous settings to the next. The kinds are
// compared first, which is also what keeps std::get on next from throwing.
bool key_may_follow(const ProviderConfig& previous, const ProviderConfig& next) {
  if (previous.value.index() != next.value.index()) return false;
  if (const auto* p = std::get_if<ProviderConfig::OpenAiCompat>(&previous.value))
    return same_origin(p->base_url, std::get<ProviderConfig::OpenAiCompat>(next.value).base_url);
  if (const auto* p = std::get_if<ProviderConfig::Orvix>(&previous.value))
    return same_origin(p->base_url, std::get<ProviderConfig::Orvix>(next.value).base_url);
  return true;  // Anthropic has one fixed address; the other kinds have no key
}

asio::awaitable<FailureMap> Engine::recent_failures() const { return prune_failures(inner_); }

// Not a coroutine itself: the arguments move into note_failure's parameters along with a share of
// the Inner, so the awaitable doesn't depend on this Engine object.
asio::awaitable<void> Engine::record_failure(types::ModelRef model, std::string error) const {
  return note_failure(inner_, std::move(model), std::move(error));
}

asio::awaitable<void> Engine::clear_failure(types::ModelRef model) const {
  return forget_failure(inner_, std::move(model));
}

namespace {

// Waits for the table and copies its list out, so the caller's vector is independent of the shared
// table.
asio::awaitable<std::vector<types::ModelInfo>> models_of(asio::awaitable<std::shared_ptr<const router::ModelTable>> op) {
  std::shared_ptr<const router::ModelTable> table = co_await std::move(op);
  co_return table->models();
}

}  // namespace

asio::awaitable<std::vector<types::ModelInfo>> Engine::models() const { return models_of(cached_table(inner_)); }

asio::awaitable<std::vector<types::ModelInfo>> Engine::routable_models(std::optional<types::ModelRef> pinned) const {
  return models_of(routable(inner_, std::move(pinned)));
}

asio::awaitable<std::shared_ptr<const router::ModelTable>> Engine::routable_table(
    std::optional<types::ModelRef> pinned) const {
  return routable(inner_, std::move(pinned));
}

}  // namespace halvane::engine
