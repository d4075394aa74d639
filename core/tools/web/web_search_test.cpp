// The search chain against fake services that answer in each service's own
// shapes: every back-end's request and hits, the walk and its failure text.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_search.hpp"
#include "testing/tools/web/test_support.hpp"
#include "util/utf8.hpp"

namespace halvane::web {
namespace {

using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::Reply;
namespace fake = testing::search;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = SearchBackend::Kind;

std::vector<Hit> search_with(const WebTools& web, const SearchBackend& b, const std::string& query, std::uint64_t n) {
  // The lambda captures by reference, which works because run() hands back the finished result
  // before this function returns.
  return testing::run([&]() -> asio::awaitable<std::vector<Hit>> { co_return co_await web.search_with(b, query, n); });
}

// The outcome, or the failure text as the label with no hits.
SearchOutcome search(const WebTools& web, const std::string& query, std::uint64_t n) {
  return testing::run([&]() -> asio::awaitable<SearchOutcome> {
    try {
      co_return co_await web.search(query, n);
    } catch (const std::exception& e) {
      // The prefix keeps a failure apart from an outcome without hits, whose label is "all search
      // providers".
      co_return SearchOutcome{{}, "FAILED " + error_text(e)};
    }
  });
}

// One fake server plays every service, and the request path tells them apart. Tests register
// replies on it, build a chain with tools() and inspect the recorded requests.
class WebSearch : public ::testing::Test {
 protected:
  FakeHttpServer services;
  Endpoints endpoints() const {
    Endpoints e;
    // Covers the services with fixed addresses. OllamaApp and SearXng carry theirs in the back-end
    // itself, so tests pass services.url() there.
    e.ollama_cloud = e.tavily = e.brave = e.duckduckgo = e.wikipedia = services.url();
    return e;
  }
  WebTools tools(std::vector<SearchBackend> chain) const {
    return WebTools(std::move(chain), endpoints(), test::loopback_options());
  }
  // The fixed end of the error that search() throws, beginning right after the parenthesis that
  // closes the list of failures. It must change together with that message.
  std::string failure_hint() const {
    return ". Sign the Ollama app in to ollama.com, or ask the user to add a search provider under Tools \xE2\x86\x92 "
           "Web search. web_fetch still works for known URLs.";
  }
};

// The first result has tags, a line break and repeated spaces to be cleaned up, and the second has
// an empty excerpt, which must stay a valid hit.
const std::vector<fake::Result> two = {
    {"First <b>hit</b>", "https://one.example/", "Some <em>text</em>\n  here"},
    {"Second", "https://two.example/", ""},
};

TEST_F(WebSearch, EachBackendSendsItsRequestAndReadsItsHits) {
  // One row per back-end: the route and reply to register on the fake server, then the target,
  // headers and body its request must have.
  struct Case {
    SearchBackend backend;
    std::string method, path;
    Reply reply;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // Form encoding of "salt & pepper": spaces become plus signs and the ampersand %26, so it cannot
  // end the q parameter early.
  const std::string q = "salt+%26+pepper";
  // The extra result must vanish for the back-ends read by results_hits. The Brave row uses the
  // plain list, since brave_hits would keep it.
  std::vector<fake::Result> with_empty_url = two;
  with_empty_url.push_back({"No address", "", "x"});
  // With 15 results asked for, the Ollama rows expect 10, their cap, while Tavily and Brave,
  // capped at 20, expect 15. The trailing slashes on the app and SearXNG addresses must not show
  // up in the targets. JSON bodies are compared as text, so their members stand in sorted order.
  std::vector<Case> cases = {
      {SearchBackend::OllamaApp(services.url() + "///"), "POST", "/api/experimental/web_search",
       fake::ollama(with_empty_url), "/api/experimental/web_search", {{"content-type", "application/json"}},
       R"({"max_results":10,"query":"salt & pepper"})"},
      {SearchBackend::OllamaCloud("ollama-key"), "POST", "/api/web_search", fake::ollama(with_empty_url),
       "/api/web_search", {{"authorization", "Bearer ollama-key"}}, R"({"max_results":10,"query":"salt & pepper"})"},
      {SearchBackend::Tavily("tvly-key"), "POST", "/search", fake::tavily("salt & pepper", with_empty_url), "/search",
       {{"authorization", "Bearer tvly-key"}}, R"({"max_results":15,"query":"salt & pepper"})"},
      {SearchBackend::SearXng(services.url() + "/sx/"), "GET", "/sx/search", fake::searxng("salt & pepper", with_empty_url),
       "/sx/search?q=" + q + "&format=json", {}, ""},
      {SearchBackend::Brave("brave-token"), "GET", "/res/v1/web/search", fake::brave("salt & pepper", two),
       "/res/v1/web/search?q=" + q + "&count=15",
       {{"x-subscription-token", "brave-token"}, {"accept", "application/json"}}, ""},
      {SearchBackend::DuckDuckGo(), "GET", "/lite/", fake::duckduckgo(two, true), "/lite/?q=" + q, {}, ""},
  };
  const std::vector<Hit> expected = {{"First hit", "https://one.example/", "Some text here"},
                                     {"Second", "https://two.example/", ""}};
  // Not const, because each reply is moved out of its row into the server.
  for (auto& c : cases) {
    FakeHttpServer& s = services;
    s.on(c.method, c.path, std::move(c.reply));
    WebTools web = tools({c.backend});
    // The server's record grows over all rows, so each row checks that exactly one request was
    // added.
    const std::size_t before = s.requests().size();
    EXPECT_EQ(search_with(web, c.backend, "salt & pepper", 15), expected) << c.backend.label();
    auto seen = s.requests();
    // An assertion rather than an expectation, since back() on an empty list would be undefined.
    ASSERT_EQ(seen.size(), before + 1) << c.backend.label();
    const RecordedRequest& r = seen.back();
    EXPECT_EQ(r.method, c.method) << c.backend.label();
    EXPECT_EQ(r.target, c.target) << c.backend.label();
    EXPECT_EQ(r.body, c.body) << c.backend.label();
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.header(name), value) << c.backend.label() << " " << name;
    EXPECT_EQ(r.header("user-agent"), std::string(user_agent));
  }
}

// brave_hits does not filter on the address, so a result with an empty one is still returned.
TEST_F(WebSearch, BraveKeepsHitsWithoutAddress) {
  services.on("GET", "/res/v1/web/search", fake::brave("q", {{"T", "", "d"}}));
  WebTools web = tools({SearchBackend::Brave("k")});
  EXPECT_THAT(search_with(web, SearchBackend::Brave("k"), "q", 3), ElementsAre(Hit{"T", "", "d"}));
}

// The fake results have no address because wikipedia_hits builds it from the title. It points to
// the public site even though the request went to the fake server. The markup around the match
// must be gone from the excerpt.
TEST_F(WebSearch, WikipediaTitlesBecomeArticleAddresses) {
  services.on("GET", "/w/api.php",
              fake::wikipedia({{"Ada Lovelace", "", "<span class=\"searchmatch\">Ada</span> was a mathematician"},
                               {"C++ & you", "", ""}}));
  WebTools web = tools({SearchBackend::Wikipedia()});
  EXPECT_THAT(search_with(web, SearchBackend::Wikipedia(), "ada lovelace", 15),
              ElementsAre(Hit{"Ada Lovelace (Wikipedia)", "https://en.wikipedia.org/wiki/Ada_Lovelace", "Ada was a mathematician"},
                          Hit{"C++ & you (Wikipedia)", "https://en.wikipedia.org/wiki/C%2B%2B_%26_you", ""}));
  // The 15 results asked for are cut to 10, this service's cap.
  EXPECT_EQ(services.requests().back().target,
            "/w/api.php?action=query&list=search&format=json&srlimit=10&srsearch=ada+lovelace");
}

TEST_F(WebSearch, TheFirstBackendWithHitsWinsAndIsCutToMaxResults) {
  std::vector<fake::Result> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({"T" + std::to_string(i), "https://e.com/" + std::to_string(i), ""});
  // A failure early in the chain must not surface once a later back-end finds something.
  services.on("POST", "/api/web_search", Reply::json(500, "{}"));
  // The DuckDuckGo request has no count, so all twelve results come back and search() itself has
  // to cut them to five, T0 to T4.
  services.on("GET", "/lite/", fake::duckduckgo(twelve));
  WebTools web = tools({SearchBackend::OllamaCloud("k"), SearchBackend::DuckDuckGo(), SearchBackend::Wikipedia()});
  auto outcome = search(web, "q", 5);
  EXPECT_EQ(outcome.label, "DuckDuckGo");
  ASSERT_EQ(outcome.hits.size(), 5u);
  EXPECT_EQ(outcome.hits[4].url, "https://e.com/4");
  for (const auto& r : services.requests()) EXPECT_NE(r.path, "/w/api.php");  // not asked
}

// Both back-ends answer properly but empty, so search() returns an outcome instead of throwing.
// The request order also pins down the chain used when none is given.
TEST_F(WebSearch, NoHitsAnywhereIsNoFailure) {
  services.on("GET", "/lite/", fake::duckduckgo({}));
  services.on("GET", "/w/api.php", fake::wikipedia({}));
  WebTools web = tools({});  // an empty chain: DuckDuckGo, then Wikipedia
  auto outcome = search(web, "q", 8);
  EXPECT_TRUE(outcome.hits.empty());
  EXPECT_EQ(outcome.label, "all search providers");
  auto seen = services.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/lite/");
  EXPECT_EQ(seen[1].path, "/w/api.php");
}

// The 401 alone turns the empty walk into an error, yet the walk goes on after it. The back-ends
// that merely found nothing are listed too, as "no results".
TEST_F(WebSearch, OneFailureAndNoHitsFailsWithEveryEntryInChainOrder) {
  services.on("GET", "/res/v1/web/search", Reply::json(401, "{\"error\": \"bad token\"}"));
  services.on("GET", "/lite/", fake::duckduckgo({}));
  services.on("GET", "/w/api.php", fake::wikipedia({}));
  WebTools web = tools({SearchBackend::Brave("k"), SearchBackend::DuckDuckGo(), SearchBackend::Wikipedia()});
  EXPECT_EQ(search(web, "q", 8).label,
            "FAILED web search failed (Brave Search: HTTP status client error (401 Unauthorized) for url (" +
                services.url() + "/res/v1/web/search?q=q&count=8); DuckDuckGo: no results; Wikipedia: no results)" +
                failure_hint());
}

// Each back-end in the chain fails in its own way: HTTP errors with and without a hint, broken
// JSON, a refused connection and a refusal page. None finds anything, so every text ends up in one
// error.
TEST_F(WebSearch, FailureTextsOfEachKind) {
  const std::string closed_url = "http://127.0.0.1:1";  // nothing listens there
  services.on("POST", "/api/experimental/web_search", Reply::json(404, "{}"));
  services.on("GET", "/sx/search", Reply::text(403, "forbidden", "text/html"));
  // Status 200 with malformed JSON, so the failure comes from decoding and not from the status
  // check.
  services.on("POST", "/search", Reply::json(200, "{\"results\": [}"));
  services.on("GET", "/lite/", fake::duckduckgo_refusal());
  // The empty body is not valid JSON either, but the status is looked at first, so the 503 is what
  // gets reported.
  services.on("GET", "/w/api.php", Reply::json(503, ""));
  // OllamaApp appears twice with different addresses. The walk treats them as separate entries,
  // and both show under the same label.
  WebTools web = tools({SearchBackend::OllamaApp(services.url()), SearchBackend::SearXng(services.url() + "/sx"),
                        SearchBackend::Tavily("k"), SearchBackend::OllamaApp(closed_url), SearchBackend::DuckDuckGo(),
                        SearchBackend::Wikipedia()});
  // Applies the limit of search() to the text but not to the label, so the expectation holds
  // however long the server's address is.
  auto cut = [](std::string label, std::string text) {
    return label + ": " + std::string(utf8::prefix_chars(text, 160));
  };
  // Ends at the decoding prefix, because the JSON parser's own wording follows. The remaining
  // entries are therefore matched as substrings.
  const std::string expected =
      "FAILED web search failed (" +
      cut("Ollama web search (app)", "is the Ollama app signed in to ollama.com?: HTTP status client error (404 Not Found) "
                                     "for url (" + services.url() + "/api/experimental/web_search)") + "; " +
      cut("SearXNG", "SearXNG must have the JSON output format enabled: HTTP status client error (403 Forbidden) for url (" +
                         services.url() + "/sx/search?q=q&format=json)") + "; " +
      "Tavily: error decoding response body: ";
  const std::string text = search(web, "q", 8).label;
  EXPECT_THAT(text, ::testing::StartsWith(expected));
  EXPECT_THAT(text, HasSubstr("; Ollama web search (app): error sending request for url (" + closed_url +
                              "/api/experimental/web_search): "));
  // Of the two closing parentheses after the address, the first ends the address and the second
  // the list of failures.
  EXPECT_THAT(text, HasSubstr("; DuckDuckGo: refuses automated searches from this machine; Wikipedia: HTTP status server "
                              "error (503 Service Unavailable) for url (" + services.url() +
                              "/w/api.php?action=query&list=search&format=json&srlimit=8&srsearch=q))" + failure_hint()));
}

TEST_F(WebSearch, AReplyNestedTooDeepIsRefusedBeforeParsing) {
  // A hit whose extra member takes the reply to `levels` levels in all (the
  // reply, its list and the hit are three); brackets inside strings never count.
  const auto reply = [](std::size_t levels) {
    // 64 levels need 61 extra brackets and 65 need 62. The four brackets in the content string
    // would take the first reply past the limit if they were counted. Levels below 3 would wrap
    // around.
    const std::size_t extra = levels - 3;
    return Reply::json(200, R"({"results":[{"title":"Deep","url":"https://deep.example/","content":"[[[[",)"
                            R"("extra":)" + std::string(extra, '[') + std::string(extra, ']') + "}]}");
  };
  WebTools web = tools({SearchBackend::Tavily("k")});
  services.on("POST", "/search", reply(64));
  auto read = search(web, "q", 8);
  // The label is printed on failure because it holds the error text when the search failed.
  ASSERT_EQ(read.hits.size(), 1u) << read.label;
  EXPECT_EQ(read.hits[0].url, "https://deep.example/");
  // Registers the same route again, so the next search must get the deeper reply.
  services.on("POST", "/search", reply(65));
  EXPECT_THAT(search(web, "q", 8).label,
              HasSubstr("Tavily: error decoding response body: nested deeper than 64 levels"));
}

TEST_F(WebSearch, CredentialsNeverShowInFailureTexts) {
  services.on("GET", "/sx/search", Reply::json(500, "{}"));
  // The same server as services.url(), but with a user name and password in the address. The
  // failure text must show it without them.
  const std::string base = "http://user:pw@127.0.0.1:" + std::to_string(services.port()) + "/sx";
  WebTools web = tools({SearchBackend::SearXng(base)});
  const std::string text = search(web, "q", 8).label;
  EXPECT_THAT(text, HasSubstr("HTTP status server error (500 Internal Server Error) for url (" + services.url() +
                              "/sx/search?q=q&format=json)"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("pw")));
}

// Both fake servers run on the loopback address, so a different port is enough to count as another
// host. Brave and Tavily are redirected away and must lose their credentials, while OllamaCloud
// stays on its server and keeps its key.
TEST_F(WebSearch, KeysStayWithTheirHostAcrossRedirects) {
  FakeHttpServer elsewhere;
  elsewhere.on("GET", "/brave", fake::brave("q", two));
  elsewhere.on("POST", "/tavily", fake::tavily("q", two));
  services.on("GET", "/res/v1/web/search", Reply::redirect(302, elsewhere.url() + "/brave"));
  services.on("POST", "/search", Reply::redirect(307, elsewhere.url() + "/tavily"));
  services.on("POST", "/api/web_search", Reply::redirect(308, "/same-host"));
  services.on("POST", "/same-host", fake::ollama(two));
  // The chain does not matter here, since search_with() is given its back-end directly.
  WebTools web = tools({});
  EXPECT_EQ(search_with(web, SearchBackend::Brave("brave-token"), "q", 8).size(), 2u);
  EXPECT_EQ(search_with(web, SearchBackend::Tavily("tvly-key"), "q", 8).size(), 2u);
  EXPECT_EQ(search_with(web, SearchBackend::OllamaCloud("ollama-key"), "q", 8).size(), 2u);
  auto away = elsewhere.requests();
  ASSERT_EQ(away.size(), 2u);
  EXPECT_FALSE(away[0].header("x-subscription-token"));
  // Only the secret header is dropped. Ordinary ones still travel to the new host.
  EXPECT_EQ(away[0].header("accept"), "application/json");
  EXPECT_FALSE(away[1].header("authorization"));
  EXPECT_EQ(away[1].body, R"({"max_results":8,"query":"q"})");  // 307 keeps the method and body
  // The last request recorded is the one that followed the 308 to /same-host.
  EXPECT_EQ(services.requests().back().header("authorization"), "Bearer ollama-key");
}

}  // namespace
}  // namespace halvane::web
