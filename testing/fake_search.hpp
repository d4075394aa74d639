#pragma once
// Answers of the web search services and the Ollama fetch service, in the
// shapes the real ones send, for tests that play them on a FakeHttpServer:
//
//   server.on("POST", "/api/web_search", search::ollama({{"T", "https://e.com/", "text"}}));
#include <string>
#include <vector>

#include "testing/fake_http_server.hpp"

namespace halvane::testing::search {

struct Result {
  std::string title;
  std::string url;
  std::string excerpt;  // "content", "description" or the snippet cell
};

// {"results": [{"title", "url", "content"}]} (Ollama app and cloud web search).
Reply ollama(const std::vector<Result>& results);
// Tavily's /search answer: "query", "answer", "images", "results" with
// "score" and "raw_content", "response_time".
Reply tavily(const std::string& query, const std::vector<Result>& results);
// Brave's /res/v1/web/search answer: "query", "mixed", "type", "web" with
// "type" and "results" (each with "description", "profile", "meta_url").
Reply brave(const std::string& query, const std::vector<Result>& results);
// SearXNG's format=json answer: "query", "number_of_results", "results" with
// "engine", "engines", "score", "category", and the empty side lists.
Reply searxng(const std::string& query, const std::vector<Result>& results);
// The DuckDuckGo lite page: each result a "result-link" anchor through the
// "/l/?uddg=" redirect, its snippet cell, the link text cell; an ad first
// when asked for.
Reply duckduckgo(const std::vector<Result>& results, bool with_ad = false);
// The page DuckDuckGo shows machines it takes for robots.
Reply duckduckgo_refusal();
// The English Wikipedia's list=search answer; `url` of each result is unused,
// its title and excerpt (with the search-match spans) are.
Reply wikipedia(const std::vector<Result>& results);
// Ollama's web_fetch answer: {"title", "content", "links"}.
Reply ollama_fetch(const std::string& title, const std::string& content);

}  // namespace halvane::testing::search
