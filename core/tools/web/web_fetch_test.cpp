// The web_fetch road against a local page server: content types, charsets,
// redirects, sizes, slow bodies, compression and the Ollama fallback.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_search.hpp"
#include "testing/tools/web/test_support.hpp"

namespace halvane::web {
namespace {

using namespace std::chrono_literals;
using testing::Ending;
using testing::FakeHttpServer;
using testing::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Reply typed(std::string body, std::string type) { return Reply::text(200, std::move(body), std::move(type)); }

TEST(WebFetch, TurnsEachKindOfPageIntoText) {
  FakeHttpServer server;
  const std::string base = server.url();
  struct Case {
    std::string path;
    Reply reply;
    std::string text;  // after "URL: <base><path>\n\n", or the error text
    bool is_error = false;
  };
  std::vector<Case> cases = {
      {"/html",
       typed("<html><head><TITLE>Home &amp; more</TITLE></head><body><p>Hello</p><ul><li>x</li></ul></body></html>",
             "text/html; charset=utf-8"),
       "# Home & more\n\nHello\n\n- x"},
      {"/title-attrs", typed("<title lang=\"en\">  A <b>B</b>\n</title><p>body", "text/html"), "# A B\n\nA B\n\nbody"},  // outside a head, the title is text too
      {"/empty-title", typed("<title> <b></b> </title><p>body", "text/html"), "body"},
      {"/plain", typed("line one\n  <b>kept</b>", "text/plain"), "line one\n  <b>kept</b>"},
      {"/json", typed("{\"a\": [1, 2]}", "application/json"), "{\"a\": [1, 2]}"},
      {"/xml", typed("<r><x>1</x></r>", "application/rss+xml"), "<r><x>1</x></r>"},
      {"/untyped-html", typed(" \n\t<p>Para</p>", ""), "Para"},
      {"/untyped-json", typed("{\"k\": \"<b>\"}", ""), "{\"k\": \"<b>\"}"},
      {"/pdf", typed("%PDF-1.7", "application/pdf"),
       base + "/pdf is application/pdf, not a web page. Download it with run_command (curl) if you need it.", true},
      {"/control-in-type", typed("<p>x</p>", "text/html\x01"), "x"},  // not visible ASCII: no type
      {"/missing", Reply::text(404, "gone"), "HTTP 404 Not Found from " + base + "/missing", true},
      {"/odd-status", Reply::text(599, "?"), "HTTP 599 <unknown status code> from " + base + "/odd-status", true},
      {"/latin1", typed("<p>caf\xE9 cr\xE8me</p>", "Text/HTML; Charset=ISO-8859-1"), "caf\xC3\xA9 cr\xC3\xA8me"},
      {"/meta-charset", typed("<meta charset=\"windows-1252\"><p>\x93quoted\x94</p>", "text/html"),
       "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {"/bad-utf8", typed("a\xFF\xC3", "text/plain; charset=utf-8"), "a\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (auto& c : cases) server.on("GET", c.path, std::move(c.reply));
  WebTools web({}, Endpoints{}, test::loopback_options());
  for (const auto& c : cases) {
    auto result = test::fetch(web, base + c.path);
    EXPECT_EQ(result.is_error, c.is_error) << c.path;
    EXPECT_EQ(result.text, c.is_error ? c.text : "URL: " + base + c.path + "\n\n" + c.text) << c.path;
  }
}

TEST(WebFetch, CutsAtMaxCharsAndReadsOnlyWholeUnsignedNumbers) {
  FakeHttpServer server;
  auto page = [](std::size_t chars) { return typed(std::string(chars, 'a'), "text/plain"); };
  server.on("GET", "/500", page(500));
  server.on("GET", "/501", page(501));
  server.on("GET", "/20001", page(20001));
  server.on("GET", "/200001", page(200001));
  WebTools web({}, Endpoints{}, test::loopback_options());
  auto note = [](int n) {
    return "\n\xE2\x80\xA6 truncated at " + std::to_string(n) + " characters; pass a larger max_chars for more";
  };
  struct Case {
    std::string path;
    nlohmann::json max_chars;
    std::string tail;  // the end of the text
  };
  const std::vector<Case> cases = {
      {"/500", 0, "a"},                       // 0 becomes 500: exactly 500 keeps no note
      {"/501", 0, "a" + note(500)},           // one more gets the note
      {"/501", 501, "a"},
      {"/200001", 10000000, "a" + note(200000)},
      {"/20001", -5, "a" + note(20000)},      // not unsigned: the default
      {"/20001", 2.5, "a" + note(20000)},
      {"/20001", "100", "a" + note(20000)},
      {"/20001", nullptr, "a" + note(20000)},
  };
  for (const auto& c : cases) {
    auto result = test::fetch(web, server.url() + c.path, {{"max_chars", c.max_chars}});
    ASSERT_FALSE(result.is_error) << result.text;
    EXPECT_TRUE(result.text.ends_with(c.tail)) << c.path << " " << c.max_chars.dump();
    EXPECT_EQ(result.text.find(note(0).substr(0, 10)) == std::string::npos, c.tail == "a") << c.path;
  }
}

TEST(WebFetch, FollowsUpToTenRedirectsAndReportsTheFinalAddress) {
  FakeHttpServer server;
  for (int i = 0; i < 11; ++i) {
    // Relative and absolute Location values alike.
    std::string next = i % 2 ? "/hop" + std::to_string(i + 1) : server.url() + "/hop" + std::to_string(i + 1);
    server.on("GET", "/hop" + std::to_string(i), Reply::redirect(i % 3 ? 302 : 301, next));
  }
  server.on("GET", "/hop11", typed("<p>" + std::string(500, 'z'), "text/html"));
  WebTools web({}, Endpoints{}, test::loopback_options());

  auto ten = test::fetch(web, server.url() + "/hop1");
  ASSERT_FALSE(ten.is_error) << ten.text;
  EXPECT_THAT(ten.text, StartsWith("URL: " + server.url() + "/hop11\n\n" + std::string(500, 'z')));

  auto eleven = test::fetch(web, server.url() + "/hop0");
  EXPECT_TRUE(eleven.is_error);
  EXPECT_THAT(eleven.text, HasSubstr("too many redirects (more than 10)"));
}

TEST(WebFetch, RefusesBodiesAboveFiveMillionBytesWithoutHoldingThem) {
  FakeHttpServer server;
  server.on("GET", "/exact", typed(std::string(5'000'000, 'a'), "text/plain"));
  server.on("GET", "/declared", typed(std::string(5'000'001, 'a'), "text/plain"));
  // Chunked, so no length is declared: the read stops at the limit.
  std::vector<std::string> pieces(200, std::string(64 * 1024, 'b'));
  server.on("GET", "/endless", Reply::stream(pieces, 0ms, "text/plain"));
  WebTools web({}, Endpoints{}, test::loopback_options());

  auto exact = test::fetch(web, server.url() + "/exact");
  EXPECT_FALSE(exact.is_error) << exact.text.substr(0, 200);
  auto declared = test::fetch(web, server.url() + "/declared");
  EXPECT_TRUE(declared.is_error);
  EXPECT_EQ(declared.text, "page is too large (5000001 bytes)");
  auto endless = test::fetch(web, server.url() + "/endless");
  EXPECT_TRUE(endless.is_error);
  EXPECT_EQ(endless.text, "page is too large (more than 5000000 bytes)");
}

TEST(WebFetch, ASlowBodyOrSilentServerEndsAtTheTimeLimit) {
  FakeHttpServer server;
  server.on("GET", "/stall", Reply::stream({"<p>begun"}, 0ms, "text/html").ending_with(Ending::stall));
  server.on("GET", "/silent", Reply::silence());
  Options options = test::loopback_options();
  options.limits.exchange = 300ms;
  WebTools web({}, Endpoints{}, options);
  for (std::string path : {"/stall", "/silent"}) {
    auto result = test::fetch(web, server.url() + path);
    EXPECT_TRUE(result.is_error) << path;
    EXPECT_THAT(result.text, HasSubstr("timed out")) << path;
  }
}

TEST(WebFetch, AsksForCompressedPagesAndDecodesThem) {
  FakeHttpServer server;
  // The server compresses streamed text when the client offers gzip.
  std::string html = "<head><title>Z</title></head>";
  for (int i = 0; i < 2000; ++i) html += "<p>line " + std::to_string(i) + "</p>";
  server.on("GET", "/z", Reply::stream({html}, 0ms, "text/html"));
  WebTools web({}, Endpoints{}, test::loopback_options());
  auto result = test::fetch(web, server.url() + "/z", {{"max_chars", 200000}});
  ASSERT_FALSE(result.is_error) << result.text;
  EXPECT_THAT(result.text, StartsWith("URL: " + server.url() + "/z\n\n# Z\n\nline 0\n\nline 1\n"));
  EXPECT_TRUE(result.text.ends_with("line 1999"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].header("accept-encoding").value_or(""), HasSubstr("gzip"));

  // A body sent compressed as it is, with its compressed length declared.
  static const char packed[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\xc9\x48\x4d\x4c\xb1\xb3\x29\xc9\x2c\xc9\x49\xb5\x8b\xb2"
      "\xd1\x87\x30\x6c\xf4\x21\xc2\x05\x76\x05\x89\xc9\xd9\xa9\x29\x0a\x05\x89\xe9\xa9\x36\xfa\x05\x76\x00"
      "\xe6\xd9\x07\x77\x2f\x00\x00\x00";
  server.on("GET", "/gz", Reply::text(200, std::string(packed, sizeof packed - 1), "text/html")
                              .with_header("Content-Encoding", "gzip"));
  EXPECT_EQ(test::fetch(web, server.url() + "/gz").text, "URL: " + server.url() + "/gz\n\n# Z\n\npacked page");
  EXPECT_EQ(seen[0].header("user-agent"), "Mozilla/5.0 (compatible; Halvane/0.1; local AI agent)");
}

class WebFetchFallback : public ::testing::Test {
 protected:
  FakeHttpServer pages;
  FakeHttpServer ollama;
  void SetUp() override {
    pages.on("GET", "/short", typed(std::string(399, 's'), "text/plain"));
    pages.on("GET", "/long", typed(std::string(400, 'l'), "text/plain"));
  }
  WebTools app_tools() {
    return WebTools({SearchBackend::DuckDuckGo(), SearchBackend::OllamaApp(ollama.url() + "///"),
                     SearchBackend::OllamaCloud("cloud-key")},
                    Endpoints{}, test::loopback_options());
  }
};

TEST_F(WebFetchFallback, AShortPageAsksTheFirstOllamaServiceWithThePassedUrl) {
  ollama.on("POST", "/api/experimental/web_fetch", testing::search::ollama_fetch("Title", "Fetched text"));
  WebTools web = app_tools();
  auto result = test::fetch(web, pages.url() + "/short");
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.text, "URL: " + pages.url() + "/short\n\n# Title\n\nFetched text");
  auto seen = ollama.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{\"url\":\"" + pages.url() + "/short\"}");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_FALSE(seen[0].header("authorization"));

  // 400 characters are enough: no fallback.
  auto enough = test::fetch(web, pages.url() + "/long");
  EXPECT_EQ(enough.text, "URL: " + pages.url() + "/long\n\n" + std::string(400, 'l'));
  EXPECT_EQ(ollama.requests().size(), 1u);
}

TEST_F(WebFetchFallback, AFailingFallbackLeavesTheDirectResult) {
  ollama.on("POST", "/api/experimental/web_fetch", Reply::json(500, "{}"));
  WebTools web = app_tools();
  auto shorter = test::fetch(web, pages.url() + "/short");
  EXPECT_FALSE(shorter.is_error);
  EXPECT_EQ(shorter.text, "URL: " + pages.url() + "/short\n\n" + std::string(399, 's'));
  auto missing = test::fetch(web, pages.url() + "/none");
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "HTTP 404 Not Found from " + pages.url() + "/none");

  for (const char* blank : {"{\"title\": \"T\", \"content\": \" \\n \"}", "{\"content\": 5}", "not json"}) {
    ollama.on("POST", "/api/experimental/web_fetch", Reply::json(200, blank));
    EXPECT_EQ(test::fetch(web, pages.url() + "/short").text, "URL: " + pages.url() + "/short\n\n" + std::string(399, 's'))
        << blank;
  }
}

TEST_F(WebFetchFallback, AFailedPageIsReadByTheFallback) {
  ollama.on("POST", "/api/experimental/web_fetch", testing::search::ollama_fetch("", "only content"));
  WebTools web = app_tools();
  auto result = test::fetch(web, pages.url() + "/none");
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.text, "URL: " + pages.url() + "/none\n\nonly content");
}

TEST_F(WebFetchFallback, TheCloudServiceGetsTheKey) {
  ollama.on("POST", "/api/web_fetch", testing::search::ollama_fetch("T", "cloud text"));
  Endpoints endpoints;
  endpoints.ollama_cloud = ollama.url();
  WebTools web({SearchBackend::Wikipedia(), SearchBackend::OllamaCloud("cloud-key")}, endpoints,
               test::loopback_options());
  auto result = test::fetch(web, pages.url() + "/short");
  EXPECT_EQ(result.text, "URL: " + pages.url() + "/short\n\n# T\n\ncloud text");
  auto seen = ollama.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer cloud-key");
}

TEST_F(WebFetchFallback, RefusedAddressesAndCredentialsAreNotHandedOn) {
  ollama.on("POST", "/api/experimental/web_fetch", testing::search::ollama_fetch("T", "should not be used"));
  WebTools web({SearchBackend::OllamaApp(ollama.url())}, Endpoints{}, test::loopback_options());
  auto refused = test::fetch(web, "http://10.0.0.1/admin");
  EXPECT_TRUE(refused.is_error);
  EXPECT_THAT(refused.text, StartsWith("refused to fetch http://10.0.0.1/admin"));
  auto with_user = test::fetch(web, "http://user:secret@127.0.0.1:" + std::to_string(pages.port()) + "/short");
  EXPECT_FALSE(with_user.is_error);
  EXPECT_EQ(with_user.text, "URL: " + pages.url() + "/short\n\n" + std::string(399, 's'));
  EXPECT_TRUE(ollama.requests().empty());
}

// Only a host that is an address the guard permits, or a plain name that
// resolves here to permitted addresses, is handed to the fetch service: a
// name that fails to resolve may resolve there to anything.
TEST_F(WebFetchFallback, OnlyPlainResolvableNamesAreHandedOn) {
  ollama.on("POST", "/api/experimental/web_fetch", testing::search::ollama_fetch("T", "handed on"));
  test::TestResolver names;
  names.add("pages.test", {"127.0.0.1"});
  names.add("inner.test", {"10.0.0.1"});
  WebTools web({SearchBackend::OllamaApp(ollama.url())}, Endpoints{}, test::loopback_options(names));
  const std::string port = std::to_string(pages.port());
  struct Case {
    std::string url;
    bool refused;  // refused outright rather than failing to resolve
  };
  const Case kept[] = {
      {"http://127.0.0.1.:" + port + "/none", true},
      {"http://localhost.:" + port + "/none", false},
      {"http://localhost:" + port + "/none", false},
      {"http://nowhere.test/none", false},
      {"http://inner.test/none", true},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1:" + port + "/none", true},  // full-width digits
      {"http://\xE2\x91\xAB\xE2\x91\xA6.0.0.1:" + port + "/none", true},                // circled 12, 7
      {"http://127\xE3\x80\x82" "0\xE3\x80\x82" "0\xE3\x80\x82" "1:" + port + "/none", true},  // ideographic stops
      {"http://[64:ff9b::7f00:1]:" + port + "/none", true},
      {"http://[2002:7f00:1::]:" + port + "/none", true},
      {"http://[::ffff:0:127.0.0.1]:" + port + "/none", true},
  };
  for (const auto& c : kept) {
    auto result = test::fetch(web, c.url);
    EXPECT_TRUE(result.is_error) << c.url << ": " << result.text;
    if (c.refused) {
      EXPECT_THAT(result.text, StartsWith("refused to fetch ")) << c.url;
    }
  }
  EXPECT_TRUE(ollama.requests().empty());

  auto named = test::fetch(web, "http://pages.test:" + port + "/none");
  EXPECT_EQ(named.text, "URL: http://pages.test:" + port + "/none\n\n# T\n\nhanded on");
  EXPECT_EQ(ollama.requests().size(), 1u);
}

}  // namespace
}  // namespace halvane::web
