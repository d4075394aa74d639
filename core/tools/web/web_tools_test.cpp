// The runtime face of the web tools: the two specifications, dispatch,
// argument reading and the text of a search.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_search.hpp"
#include "testing/tools/web/test_support.hpp"
#include "util/json_text.hpp"

namespace halvane::web {
namespace {

using testing::FakeHttpServer;
using testing::Reply;
namespace fake = testing::search;

TEST(WebTools, OffersTwoToolsWithBareSchemas) {
  WebTools web({});
  auto specs = web.tools();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(json::write(specs[0].to_json()),
            R"({"name":"web_search","description":"Search the web. Returns titles, URLs and snippets; use web_fetch to read a result.",)"
            R"("input_schema":{"properties":{"max_results":{"description":"Default 8","type":"integer"},"query":{"type":"string"}},)"
            R"("required":["query"],"type":"object"}})");
  EXPECT_EQ(json::write(specs[1].to_json()),
            R"({"name":"web_fetch","description":"Fetch a web page and return its readable text.",)"
            R"("input_schema":{"properties":{"max_chars":{"description":"Default 20000","type":"integer"},"url":{"type":"string"}},)"
            R"("required":["url"],"type":"object"}})");
}

TEST(WebTools, UnknownToolsAndMissingArgumentsAreErrorResults) {
  WebTools web({});
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string text;
  };
  const Case cases[] = {
      {"web_browse", nlohmann::json::object(), "unknown tool web_browse"},
      {"Web_Search", {{"query", "q"}}, "unknown tool Web_Search"},
      {"web_search", nlohmann::json::object(), "missing string argument `query`"},
      {"web_search", {{"query", 5}}, "missing string argument `query`"},
      {"web_search", nlohmann::json::array({"q"}), "missing string argument `query`"},
      {"web_fetch", {{"url", nullptr}}, "missing string argument `url`"},
      {"web_fetch", {{"url", "ftp://e.com/"}}, "only http(s) URLs can be fetched"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::call(web, c.name, c.args), tools::ToolResult::error(c.text)) << c.name << " " << c.args.dump();
  }
}

TEST(WebTools, SearchTextListsTheHitsAndReadsMaxResultsLeniently) {
  FakeHttpServer services;
  std::vector<fake::Result> many;
  for (int i = 1; i <= 25; ++i) many.push_back({"T" + std::to_string(i), "https://e.com/" + std::to_string(i), i == 2 ? "" : "s"});
  services.on("GET", "/res/v1/web/search", fake::brave("q", many));
  Endpoints endpoints;
  endpoints.brave = services.url();
  WebTools web({SearchBackend::Brave("k")}, endpoints, test::loopback_options());

  auto two = test::call(web, "web_search", {{"query", "q"}, {"max_results", 2}});
  EXPECT_EQ(two, tools::ToolResult::ok("Results from Brave Search:\n1. T1\n   https://e.com/1\n   s\n2. T2\n   https://e.com/2\n   "));

  struct Case {
    nlohmann::json max_results;
    std::string count;  // asked of Brave
    std::size_t hits;
  };
  const Case cases[] = {{0, "1", 1}, {50, "20", 20}, {-1, "8", 8}, {3.5, "8", 8}, {"5", "8", 8}, {20, "20", 20}};
  for (const auto& c : cases) {
    auto result = test::call(web, "web_search", {{"query", "q"}, {"max_results", c.max_results}});
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(services.requests().back().target, "/res/v1/web/search?q=q&count=" + c.count) << c.max_results.dump();
    EXPECT_NE(result.text.find(std::to_string(c.hits) + ". T"), std::string::npos) << c.max_results.dump();
    EXPECT_EQ(result.text.find(std::to_string(c.hits + 1) + ". T"), std::string::npos) << c.max_results.dump();
  }
}

TEST(WebTools, NoHitsIsNoErrorAndAFailedChainIsOne) {
  FakeHttpServer services;
  services.on("GET", "/lite/", fake::duckduckgo({}));
  services.on("GET", "/w/api.php", fake::wikipedia({}));
  Endpoints endpoints;
  endpoints.duckduckgo = endpoints.wikipedia = services.url();
  WebTools web({}, endpoints, test::loopback_options());
  EXPECT_EQ(test::call(web, "web_search", {{"query", ""}}), tools::ToolResult::ok("No results."));
  EXPECT_EQ(services.requests().front().target, "/lite/?q=");  // an empty query goes out as it is

  services.on("GET", "/w/api.php", Reply::json(200, "[1"));
  auto failed = test::call(web, "web_search", {{"query", "q"}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_THAT(failed.text, ::testing::StartsWith("web search failed (DuckDuckGo: no results; Wikipedia: error decoding "
                                                 "response body: "));
}

TEST(WebTools, LongResultsAreClipped) {
  FakeHttpServer pages;
  pages.on("GET", "/big", Reply::text(200, std::string(300000, 'w'), "text/plain"));
  WebTools web({}, Endpoints{}, test::loopback_options());
  auto result = test::fetch(web, pages.url() + "/big", {{"max_chars", 200000}});
  EXPECT_FALSE(result.is_error);
  // 200000 characters, the note and the URL line fit the 220000-byte clip.
  EXPECT_EQ(result.text.find("bytes omitted"), std::string::npos);
  EXPECT_TRUE(result.text.ends_with("truncated at 200000 characters; pass a larger max_chars for more"));
}

}  // namespace
}  // namespace halvane::web
