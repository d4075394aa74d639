/*
 * Offers the two web tools to the agent and turns their calls into results. call() picks
 * run_search or run_fetch by name; these read and bound the arguments, then await search() or
 * fetch(). Exceptions from either end up in call(), which makes them error results. The back-end
 * chain, addresses, options and HTTP client are set up in the constructor and shared by all calls.
 */
#include "tools/web/web_tools.hpp"

#include <algorithm>

#include "util/error.hpp"

namespace halvane::web {
namespace {

nlohmann::json schema(std::string_view first, std::string_view second, std::string_view second_description) {
  nlohmann::json properties;
  properties[std::string(first)] = {{"type", "string"}};
  properties[std::string(second)] = {{"type", "integer"}, {"description", std::string(second_description)}};
  // The inner braces make a one-element array, so only the first property is required.
  return {{"type", "object"}, {"properties", properties}, {"required", {std::string(first)}}};
}

std::uint64_t bounded(std::optional<std::uint64_t> value, std::uint64_t fallback, std::uint64_t low,
                      std::uint64_t high) {
  // A missing value takes the fallback, others are pulled into range: for max_results, 0 becomes 1
  // and 50 becomes 20.
  return std::clamp(value.value_or(fallback), low, high);
}

}  // namespace

WebTools::WebTools(std::vector<SearchBackend> backends, Endpoints endpoints, Options options)
    : backends_(std::move(backends)), endpoints_(std::move(endpoints)), options_(std::move(options)) {
  if (backends_.empty()) backends_ = {SearchBackend::DuckDuckGo(), SearchBackend::Wikipedia()};
  runtime::HttpClientOptions client;
  client.user_agent = std::string(user_agent);
  // Reads the member, since the parameter was already moved from.
  client.ca_file = options_.ca_file;
  client_ = runtime::HttpClient(std::move(client));
}

std::vector<tools::ToolSpec> WebTools::tools() {
  // The defaults named here are plain text and must match the fallbacks in run_search and
  // run_fetch.
  return {
      {"web_search", "Search the web. Returns titles, URLs and snippets; use web_fetch to read a result.",
       schema("query", "max_results", "Default 8")},
      {"web_fetch", "Fetch a web page and return its readable text.", schema("url", "max_chars", "Default 20000")},
  };
}

asio::awaitable<tools::ToolResult> WebTools::call(std::string name, nlohmann::json args) {
  if (name != "web_search" && name != "web_fetch") co_return tools::ToolResult::error("unknown tool " + name);
  std::string text;
  std::string failure;
  try {
    if (name == "web_search") {
      text = co_await run_search(args);
    } else {
      text = co_await run_fetch(args);
    }
  } catch (const std::exception& e) {
    failure = error_text(e);
  }
  if (!failure.empty()) co_return tools::ToolResult::error(std::move(failure));
  co_return tools::ToolResult::ok(tools::clip(text, max_result_bytes));
}

asio::awaitable<std::string> WebTools::run_search(const nlohmann::json& args) const {
  std::string query(tools::arg_str(args, "query"));
  const std::uint64_t max_results = bounded(tools::opt_u64(args, "max_results"), 8, 1, 20);
  SearchOutcome outcome = co_await search(std::move(query), max_results);
  // search() throws if a back-end failed and none had hits, so this means that all of them
  // answered with nothing.
  if (outcome.hits.empty()) co_return "No results.";
  std::string text = "Results from " + outcome.label + ":\n";
  for (std::size_t i = 0; i < outcome.hits.size(); ++i) {
    const Hit& hit = outcome.hits[i];
    if (i) text += "\n";
    text += std::to_string(i + 1) + ". " + hit.title + "\n   " + hit.url + "\n   " + hit.snippet;
  }
  co_return text;
}

asio::awaitable<std::string> WebTools::run_fetch(const nlohmann::json& args) const {
  std::string url(tools::arg_str(args, "url"));
  const std::uint64_t max_chars = bounded(tools::opt_u64(args, "max_chars"), 20000, 500, 200000);
  co_return co_await fetch(std::move(url), max_chars);
}

asio::awaitable<Exchange> WebTools::send(runtime::HttpRequest request, SendPolicy policy) const {
  // Overrides whatever limit the caller's policy had.
  policy.max_redirects = options_.limits.max_redirects;
  co_return co_await send_following(client_, std::move(request), std::move(policy), options_.limits.exchange);
}

}  // namespace halvane::web
