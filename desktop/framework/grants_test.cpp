#include "desktop/framework/grants.hpp"

#include <gtest/gtest.h>

#include "desktop/context/grants.hpp"

namespace halvane::framework {
namespace {

const Caller main_local{true, "halvane://localhost/index.html", "main", "main"};

TEST(Grants, TheApplicationTable) {
  context::GrantTable table = context::app_grants();
  Caller other_window = main_local;
  other_window.window = other_window.webview = "settings";
  Caller remote{false, "https://example.com/", "main", "main"};
  struct Case {
    const char* name;
    const Caller& caller;
    bool runs;
  } cases[] = {
      {"plugin:app|version", main_local, true},
      {"plugin:updater|check", main_local, true},
      {"plugin:updater|download_and_install", main_local, true},
      {"plugin:process|restart", main_local, true},
      {"plugin:window|title", main_local, true},
      {"plugin:resources|close", main_local, true},
      {"plugin:process|exit", main_local, false},
      {"plugin:window|set_title", main_local, false},
      {"plugin:window|close", main_local, false},
      {"plugin:opener|open_url", main_local, false},
      {"plugin:opener|open_path", main_local, false},
      {"plugin:webview|clear_all_browsing_data", main_local, false},
      {"plugin:app|versio", main_local, false},
      {"plugin:app|version", other_window, false},
      {"plugin:app|version", remote, false},
      {"agents", main_local, false},
  };
  for (const Case& c : cases) {
    auto r = refusal(table, c.name, c.caller);
    EXPECT_EQ(!r.has_value(), c.runs) << c.name << " from " << c.caller.window;
    if (r) {
      EXPECT_NE(r->find(c.name), std::string::npos);
    }
  }
}

TEST(Grants, DeniesWinAndPatternsMatchLabels) {
  context::Grant local_any{true, {}, {"ma*"}, {}, {}};
  context::Grant webview_only{true, {}, {}, {"pane-?"}, {}};
  context::Grant remote{false, {"https://*.example.com/*"}, {"main"}, {}, {}};
  context::GrantTable t;
  t.allowed = {{"plugin:a|x", {local_any}}, {"plugin:a|y", {webview_only}}, {"plugin:a|z", {remote}}};
  t.denied = {{"plugin:a|x", {remote}}};
  Caller pane{true, "halvane://localhost/", "aux", "pane-1"};
  Caller web{false, "https://docs.example.com/page", "main", "main"};
  EXPECT_FALSE(refusal(t, "plugin:a|x", main_local));
  EXPECT_TRUE(refusal(t, "plugin:a|x", web));  // denied for remote callers
  EXPECT_FALSE(refusal(t, "plugin:a|y", pane));
  EXPECT_TRUE(refusal(t, "plugin:a|y", main_local));
  EXPECT_FALSE(refusal(t, "plugin:a|z", web));
  EXPECT_TRUE(refusal(t, "plugin:a|z", main_local));  // a remote grant does not cover local content

  t.denied = {{"plugin:a|x", {local_any}}};
  EXPECT_TRUE(refusal(t, "plugin:a|x", main_local));
}

TEST(Grants, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {{"main", "main", true},  {"main", "main2", false}, {"*", "", true},      {"m*n", "main", true},
               {"m?in", "main", true},  {"m?in", "min", false},   {"*-*", "a-b", true}, {"a*b*c", "abxc", true},
               {"a*b*c", "acb", false}, {"", "", true},           {"", "x", false}};
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace halvane::framework
