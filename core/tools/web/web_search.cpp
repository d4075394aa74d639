// web_search: the walk along the chain and each back-end's request and answer.
#include <algorithm>

#include "tools/web/html_text.hpp"
#include "tools/web/json_body.hpp"
#include "tools/web/web_tools.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace halvane::web {
namespace {

// Limit in characters on each back-end's failure text in the joined error. The label in front is
// not counted.
constexpr std::size_t failure_chars = 160;
constexpr std::size_t max_answer_bytes = 5'000'000;

std::string json_query(const std::string& query, std::uint64_t max_results) {
  nlohmann::json body = {{"query", query}, {"max_results", max_results}};
  // The replace handler turns invalid UTF-8 in the query into U+FFFD, where the default handler
  // would throw. Members come out sorted by key, so max_results precedes query.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "results" with an excerpt member, as Ollama, Tavily and SearXNG answer.
std::vector<Hit> results_hits(const nlohmann::json& answer) {
  std::vector<Hit> hits;
  for (const auto& item : list_member(answer, "results")) {
    std::string url = text_member(item, "url");
    // A result without an address is dropped here, unlike in brave_hits, which keeps it.
    if (url.empty()) continue;
    hits.push_back({strip_tags(text_member(item, "title")), std::move(url),
                    snippet(strip_tags(text_member(item, "content")))});
  }
  return hits;
}

std::vector<Hit> brave_hits(const nlohmann::json& answer) {
  std::vector<Hit> hits;
  // The conditional yields a temporary, a copy of the member or a null value, and binding it to
  // the const reference keeps it alive for the loop below.
  const nlohmann::json& web = answer.is_object() && answer.contains("web") ? answer["web"] : nlohmann::json();
  for (const auto& item : list_member(web, "results")) {
    hits.push_back({strip_tags(text_member(item, "title")), text_member(item, "url"),
                    snippet(strip_tags(text_member(item, "description")))});
  }
  return hits;
}

std::vector<Hit> wikipedia_hits(const nlohmann::json& answer) {
  std::vector<Hit> hits;
  const nlohmann::json& query = answer.is_object() && answer.contains("query") ? answer["query"] : nlohmann::json();
  for (const auto& item : list_member(query, "search")) {
    std::string title = text_member(item, "title");
    std::string page = title;
    // Spaces must become underscores before encoding, or form_encode would write them as plus
    // signs: "C++ & you" becomes "C++_&_you", then "C%2B%2B_%26_you".
    std::replace(page.begin(), page.end(), ' ', '_');
    hits.push_back({title + " (Wikipedia)", std::string(wikipedia_address) + "/wiki/" + text::form_encode(page),
                    snippet(strip_tags(text_member(item, "snippet")))});
  }
  return hits;
}

[[noreturn]] void fail_with(const std::string& context, const std::string& text) {
  if (context.empty()) throw Error(text);
  // rethrow_with_context works on the exception being handled, so the error is thrown and caught
  // here first. The message then reads "context: text".
  try {
    throw Error(text);
  } catch (...) {
    rethrow_with_context(context);
  }
}

}  // namespace

asio::awaitable<SearchOutcome> WebTools::search(std::string query, std::uint64_t max_results) const {
  std::vector<std::string> failures;
  bool any_failed = false;
  for (const auto& backend : backends_) {
    std::vector<Hit> hits;
    std::string failure;
    try {
      hits = co_await search_with(backend, query, max_results);
    } catch (const std::exception& e) {
      failure = error_text(e);
      if (failure.empty()) failure = "failed";
    }
    const std::string label(backend.label());
    if (!failure.empty()) {
      failures.push_back(label + ": " + std::string(utf8::prefix_chars(failure, failure_chars)));
      any_failed = true;
    } else if (hits.empty()) {
      failures.push_back(label + ": no results");
    } else {
      // Some requests carry no count (SearXNG, DuckDuckGo) and a service may send more than asked,
      // so the limit is enforced here for every back-end.
      if (hits.size() > max_results) hits.resize(max_results);
      co_return SearchOutcome{std::move(hits), label};
    }
  }
  // If every back-end answered and none had hits, that is a normal empty outcome. A single failure
  // makes the walk throw instead, because the missing hits may be due to it.
  if (!any_failed) co_return SearchOutcome{{}, "all search providers"};
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  throw Error("web search failed (" + joined + "). Sign the Ollama app in to " + std::string(ollama_cloud_domain) +
              ", or ask the user to add a search provider under Tools \xE2\x86\x92 Web search. web_fetch still works "
              "for known URLs.");
}

// Both reference parameters must outlive the awaited coroutine. search() meets this with an
// element of backends_ and the query held in its own frame.
asio::awaitable<std::vector<Hit>> WebTools::search_with(const SearchBackend& backend, const std::string& query,
                                                        std::uint64_t max_results) const {
  using Kind = SearchBackend::Kind;
  // The encoded form is for the GET addresses only. The POST back-ends put the raw query into
  // their JSON body.
  const std::string q = text::form_encode(query);
  runtime::HttpRequest request;
  SendPolicy policy;
  std::string status_context;
  // The payload differs by kind: a base address for OllamaApp and SearXng, a key or token for
  // OllamaCloud, Tavily and Brave. Counts are capped per service, so a max_results of 15 is sent
  // as 10 to Ollama and Wikipedia but as 15 to Tavily and Brave.
  switch (backend.kind) {
    case Kind::OllamaApp:
      request = runtime::HttpRequest::post(without_trailing_slashes(backend.payload) + "/api/experimental/web_search")
                    .with_json(json_query(query, std::min<std::uint64_t>(max_results, 10)));
      status_context = "is the Ollama app signed in to " + std::string(ollama_cloud_domain) + "?";
      break;
    case Kind::OllamaCloud:
      request = runtime::HttpRequest::post(without_trailing_slashes(endpoints_.ollama_cloud) + "/api/web_search")
                    .with_bearer(backend.payload)
                    .with_json(json_query(query, std::min<std::uint64_t>(max_results, 10)));
      break;
    case Kind::Tavily:
      request = runtime::HttpRequest::post(without_trailing_slashes(endpoints_.tavily) + "/search")
                    .with_bearer(backend.payload)
                    .with_json(json_query(query, std::min<std::uint64_t>(max_results, 20)));
      break;
    case Kind::Brave:
      request = runtime::HttpRequest::get(without_trailing_slashes(endpoints_.brave) + "/res/v1/web/search?q=" + q +
                                          "&count=" + std::to_string(std::min<std::uint64_t>(max_results, 20)))
                    .with_header("X-Subscription-Token", backend.payload)
                    .with_header("Accept", "application/json");
      // Names the custom header that carries the token, so that it is dropped when a redirect
      // leads to another host.
      policy.secret_headers = {"X-Subscription-Token"};
      break;
    case Kind::SearXng:
      request = runtime::HttpRequest::get(without_trailing_slashes(backend.payload) + "/search?q=" + q + "&format=json");
      status_context = "SearXNG must have the JSON output format enabled";
      break;
    case Kind::DuckDuckGo:
      request = runtime::HttpRequest::get(without_trailing_slashes(endpoints_.duckduckgo) + "/lite/?q=" + q);
      break;
    case Kind::Wikipedia:
      request = runtime::HttpRequest::get(
          without_trailing_slashes(endpoints_.wikipedia) + "/w/api.php?action=query&list=search&format=json&srlimit=" +
          std::to_string(std::min<std::uint64_t>(max_results, 10)) + "&srsearch=" + q);
      break;
  }
  // Taken before the request is moved away, and without user name and password, because this
  // address ends up in failure texts.
  const std::string request_url = without_userinfo(request.url);
  Exchange exchange = co_await send(std::move(request), std::move(policy));
  const int status = exchange.response.status();
  // The status is checked before the body is read or parsed, so an error page yields the HTTP
  // status and not a JSON decoding failure.
  if (status >= 400) {
    exchange.response.cancel();
    fail_with(status_context, std::string(status >= 500 ? "HTTP status server error (" : "HTTP status client error (") +
                                  runtime::status_text(status) + ") for url (" + request_url + ")");
  }
  std::string body = co_await exchange.response.read_all(max_answer_bytes);
  switch (backend.kind) {
    case Kind::DuckDuckGo: {
      std::vector<Hit> hits = parse_ddg_lite(utf8::repair(body));
      // The word counts as a refusal only when no hits were parsed. A normal result page may well
      // contain it in a title or excerpt.
      if (hits.empty() && body.find("botnet") != std::string::npos) {
        throw Error("refuses automated searches from this machine");
      }
      co_return hits;
    }
    case Kind::Brave: co_return brave_hits(parse_json_body(body));
    case Kind::Wikipedia: co_return wikipedia_hits(parse_json_body(body));
    // OllamaApp, OllamaCloud, Tavily and SearXng share the same answer shape.
    default: co_return results_hits(parse_json_body(body));
  }
}

}  // namespace halvane::web
