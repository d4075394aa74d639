#include <gtest/gtest.h>

#include <set>

#include "desktop/context/config.hpp"
#include "desktop/context/grants.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace halvane::context {
namespace {

TEST(Config, IdentityWindowAndPolicy) {
  Config c = app_config();
  EXPECT_EQ(c.identity.product_name, "Halvane");
  EXPECT_EQ(c.identity.main_binary_name, "halvane");
  EXPECT_EQ(c.identity.version.text(), "0.1.1");
  ASSERT_EQ(c.windows.size(), 1u);
  const Window& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Halvane");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 820));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(760, 520));
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y || w.devtools);
  EXPECT_FALSE(w.center || w.zoom_hotkeys_enabled || w.fullscreen || w.maximized);
  EXPECT_EQ(c.security.csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: "
            "http://ipc.localhost");
  EXPECT_EQ(c.build.dev_url.scheme, "http");
  EXPECT_EQ(c.build.dev_url.port, 1420);
  EXPECT_EQ(c.build.dev_url.path, "/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle.icons.front(), "icons/32x32.png");
  EXPECT_EQ(c.bundle.icons.size(), 6u);
  EXPECT_EQ(c.bundle.license, "Apache-2.0");

  Package p = package_info();
  EXPECT_EQ(p.name, "Halvane");
  EXPECT_EQ(p.description, "Halvane desktop app");
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(std::make_tuple(p.version.major, p.version.minor, p.version.patch), std::make_tuple(0, 1, 1));
}

TEST(Config, UpdaterEntryHoldsAMinisignPublicKey) {
  Config c = app_config();
  const auto& u = c.plugins.at("updater");
  ASSERT_EQ(u.at("endpoints").size(), 1u);
  std::string endpoint = u.at("endpoints")[0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/halvane/latest.json"));
  EXPECT_EQ(u.at("windows").at("installMode"), "passive");
  std::string key = u.at("pubkey");
  ASSERT_EQ(key.size(), 152u);
  std::string file = base64::decode(key);
  auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(file.starts_with("untrusted comment: "));
  std::string line = file.substr(nl + 1);
  if (line.ends_with('\n')) line.pop_back();
  std::string raw = base64::decode(line);
  ASSERT_EQ(raw.size(), 42u);
  EXPECT_EQ(raw.substr(0, 2), "Ed");
}

TEST(Config, VersionsAndUrlsParseStrictly) {
  EXPECT_EQ(parse_version("10.0.3").text(), "10.0.3");
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.x.3", "1.2.3-"}) {
    EXPECT_THROW(parse_version(bad), Error) << bad;
  }
  Url u = parse_url("http://127.0.0.1:8080/x/y");
  EXPECT_EQ(u.host, "127.0.0.1");
  EXPECT_EQ(u.port, 8080);
  EXPECT_EQ(u.path, "/x/y");
  for (const char* bad : {"localhost", "://x", "http://", "http://h:99999/"}) {
    EXPECT_THROW(parse_url(bad), Error) << bad;
  }
}

TEST(Grants, NinetySevenLocalGrantsForMainAndNoDenies) {
  GrantTable t = app_grants();
  EXPECT_EQ(t.allowed.size(), 97u);
  EXPECT_TRUE(t.denied.empty());
  std::set<std::string> names;
  for (std::size_t i = 0; i < t.allowed.size(); ++i) {
    const auto& [name, grants] = t.allowed[i];
    if (i) {
      EXPECT_LT(t.allowed[i - 1].first, name);
    }
    EXPECT_TRUE(name.starts_with("plugin:")) << name;
    names.insert(name);
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_TRUE(grants[0].local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].scope);
  }
  for (const char* in : {"plugin:app|version", "plugin:updater|check", "plugin:updater|download_and_install",
                         "plugin:process|restart", "plugin:window|title", "plugin:resources|close",
                         "plugin:window|internal_toggle_maximize", "plugin:webview|internal_toggle_devtools"})
    EXPECT_TRUE(names.count(in)) << in;
  for (const char* out : {"plugin:process|exit", "plugin:window|set_title", "plugin:window|close",
                          "plugin:opener|open_url", "plugin:webview|clear_all_browsing_data"})
    EXPECT_FALSE(names.count(out)) << out;
}

}  // namespace
}  // namespace halvane::context
