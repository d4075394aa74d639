#pragma once
// The web tools: "web_search" asks a chain of search services and returns the
// hits of the first that finds anything; "web_fetch" downloads one page and
// returns its readable text. Both are read-only.
//
//   auto web = std::make_shared<web::WebTools>(engine_backends);
//   toolbox.add(web);
//
// Every failure comes back as an error result; call() never throws. Nothing
// changes after construction, so calls may run from several tasks at once.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/http_client.hpp"
#include "tools/tool.hpp"
#include "tools/web/exchange.hpp"
#include "tools/web/search_backend.hpp"
#include "tools/web/search_text.hpp"
#include "util/version.hpp"

namespace halvane::web {

// The fixed services' addresses. Only tests point them elsewhere, through the
// constructor; nothing a user sets reaches them.
struct Endpoints {
  std::string ollama_cloud = "https://ollama.com";
  std::string tavily = "https://api.tavily.com";
  std::string brave = "https://api.search.brave.com";
  std::string duckduckgo = "https://lite.duckduckgo.com";
  std::string wikipedia = "https://en.wikipedia.org";
};

// The domain the Ollama sign-in hints name.
inline constexpr std::string_view ollama_cloud_domain = "ollama.com";
// Where Wikipedia hits point, whichever address was searched.
inline constexpr std::string_view wikipedia_address = "https://en.wikipedia.org";

inline const std::string user_agent =
    "Mozilla/5.0 (compatible; Halvane/" + std::string(halvane::version_short) + "; local AI agent)";

struct Limits {
  std::chrono::milliseconds exchange = std::chrono::seconds(25);  // connect to last body byte
  int max_redirects = 10;
};

// The settings only tests change: time limits, where page fetches may go and
// how host names are resolved, and the certificate authorities trusted.
struct Options {
  Limits limits;
  AddressGuard guard;
  std::string ca_file;
};

struct SearchOutcome {
  std::vector<Hit> hits;
  std::string label;  // the back-end that found them, or "all search providers"
};

class WebTools final : public tools::ToolRuntime {
 public:
  static constexpr std::size_t max_page_bytes = 5'000'000;
  static constexpr std::size_t max_result_bytes = 220'000;

  // An empty chain searches DuckDuckGo, then Wikipedia.
  explicit WebTools(std::vector<SearchBackend> backends)
      : WebTools(std::move(backends), Endpoints{}, Options{}) {}
  WebTools(std::vector<SearchBackend> backends, Endpoints endpoints, Options options);

  std::vector<tools::ToolSpec> tools() override;
  asio::awaitable<tools::ToolResult> call(std::string name, nlohmann::json args) override;

  // The chain walk: the hits of the first back-end with any, at most
  // max_results; throws halvane::Error with the failures when one failed and
  // none found anything.
  asio::awaitable<SearchOutcome> search(std::string query, std::uint64_t max_results) const;
  // One back-end's request and answer, no retries.
  asio::awaitable<std::vector<Hit>> search_with(const SearchBackend& backend, const std::string& query,
                                                std::uint64_t max_results) const;

  // web_fetch after its arguments were read: "URL: ...\n\n" and the text.
  asio::awaitable<std::string> fetch(std::string url, std::uint64_t max_chars) const;
  struct Page {
    std::string url;  // final, after redirects
    std::string text;
  };
  asio::awaitable<Page> fetch_direct(const std::string& url) const;
  asio::awaitable<std::string> fetch_via_ollama(runtime::HttpRequest request, const std::string& url) const;

  const std::vector<SearchBackend>& backends() const { return backends_; }

 private:
  asio::awaitable<std::string> run_search(const nlohmann::json& args) const;
  asio::awaitable<std::string> run_fetch(const nlohmann::json& args) const;
  // The Ollama fetch service to fall back on, if the chain names one.
  std::optional<runtime::HttpRequest> fallback_request() const;
  asio::awaitable<Exchange> send(runtime::HttpRequest request, SendPolicy policy) const;

  std::vector<SearchBackend> backends_;
  Endpoints endpoints_;
  Options options_;
  runtime::HttpClient client_;
};

}  // namespace halvane::web
