#include "desktop/framework/asset_handler.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "desktop/context/config.hpp"
#include "desktop/framework/navigation.hpp"

namespace halvane::framework {
namespace {

const std::string policy = context::app_config().security.csp;

AssetSource fixture(std::map<std::string, std::string> files, std::set<std::string> corrupt = {}) {
  AssetSource s;
  s.load = [files = std::move(files),
            corrupt = std::move(corrupt)](std::string_view key) -> std::optional<std::string> {
    auto it = files.find(std::string(key));
    if (it == files.end() || corrupt.count(it->first)) return std::nullopt;
    return it->second;
  };
  s.script_hashes = {"'sha256-AAA='", "'sha256-BBB='"};
  return s;
}

TEST(AssetHandler, LookupChainFallsBackToTheEntryDocument) {
  AssetSource s = fixture({{"/index.html", "<entry>"},
                           {"/assets/core.js", "core"},
                           {"/about.html", "<about>"},
                           {"/docs/index.html", "<docs>"},
                           {"/a b.css", "spaced"},
                           {"/broken.js", "x"}},
                          {"/broken.js"});
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/connections", "/index.html"},
      {"/assets/core.js", "/assets/core.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/a%20b.css", "/a b.css"},
      {"/broken.js", "/index.html"},
      {"/bad%zz", "/index.html"},
      {"/nul%00.js", "/index.html"},
      {"/trailing%", "/index.html"},
  };
  for (const Case& c : cases) {
    auto a = serve_asset(s, c.path, policy);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->key, c.key) << c.path;
  }
  EXPECT_FALSE(serve_asset(fixture({{"/x.js", "x"}}), "/x.html", policy));
}

TEST(AssetHandler, DocumentsCarryThePolicyWithHashesAndScriptsNone) {
  AssetSource s = fixture({{"/index.html", "<entry>"}, {"/assets/core.js", "core"}});
  auto doc = serve_asset(s, "/connections", policy);
  ASSERT_TRUE(doc && doc->policy);
  EXPECT_EQ(doc->content_type, "text/html");
  EXPECT_EQ(*doc->policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: "
            "http://ipc.localhost; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; base-uri 'none'; "
            "form-action 'none'; object-src 'none'");
  auto script = serve_asset(s, "/assets/core.js", policy);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, "core");
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->policy);
}

TEST(AssetHandler, PolicyDirectivesMergeInPlace) {
  EXPECT_EQ(document_policy("default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; object-src 'self'",
                            {"'sha256-X='"}, {"'sha256-S='"}),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-X='; object-src 'self'; "
            "style-src 'self' 'sha256-S='; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(document_policy("default-src 'self'", {}, {}),
            "default-src 'self'; base-uri 'none'; form-action 'none'; object-src 'none'");
}

TEST(AssetHandler, ContentTypesByKind) {
  for (auto [key, type] : std::map<std::string, std::string>{{"/index.html", "text/html"},
                                                             {"/a.js", "text/javascript"},
                                                             {"/a.css", "text/css"},
                                                             {"/i.svg", "image/svg+xml"},
                                                             {"/blob", "application/octet-stream"}})
    EXPECT_EQ(content_type_for(key), type) << key;
}

TEST(Navigation, MainFrameStaysOnTheAppOrigin) {
  struct Case {
    const char* uri;
    Route main;
    Route window;
  } cases[] = {
      {"halvane://localhost/index.html", Route::stay, Route::refuse},
      {"halvane://localhost", Route::stay, Route::refuse},
      {"halvane://localhost#routing", Route::stay, Route::refuse},
      {"halvane://localhost.evil/", Route::refuse, Route::refuse},
      {"halvane://other/", Route::refuse, Route::refuse},
      {"https://example.com/a", Route::open_outside, Route::open_outside},
      {"HTTP://example.com/", Route::open_outside, Route::open_outside},
      {"file:///etc/passwd", Route::refuse, Route::refuse},
      {"javascript:alert(1)", Route::refuse, Route::refuse},
      {"data:text/html,x", Route::refuse, Route::refuse},
      {"about:blank", Route::refuse, Route::refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_navigation(c.uri, true), c.main) << c.uri;
    EXPECT_EQ(route_new_window(c.uri), c.window) << c.uri;
  }
  EXPECT_EQ(route_navigation("about:blank", false), Route::stay);
  EXPECT_EQ(route_navigation("https://example.com/", false), Route::refuse);
}

}  // namespace
}  // namespace halvane::framework
