// Calls from the page through the bridge: commands, framework operations
// under the grant table, channels, and calls from where they must not come.
#include <gtest/gtest.h>

#include "testing/desktop/test_display.hpp"

namespace halvane::framework::test {
namespace {

class Bridge : public ::testing::Test, public WindowFixture {};

TEST_F(Bridge, InvokeResolvesWithTheValueAndRejectsWithTheErrorText) {
  open();
  nlohmann::json args = {
      {"chatId", "c1"}, {"nested", {{"list", {1, 2.5, "x", nullptr, true}}}}, {"text", "é \u2028 \"q\""}};
  EXPECT_EQ(invoke("echo", args), nlohmann::json({{"ok", args}}));
  EXPECT_EQ(invoke("fail"), nlohmann::json({{"error", "unknown agent ghost: no such record"}}));
  EXPECT_EQ(invoke("later"), nlohmann::json({{"ok", "from another thread"}}));
  EXPECT_EQ(invoke("drop"), nlohmann::json({{"error", "the call ended without an answer"}}));
  EXPECT_EQ(invoke("nope"), nlohmann::json({{"error", "unknown command nope"}}));
  EXPECT_EQ(invoke("stream", {{"onEvent", "not a channel"}}),
            nlohmann::json({{"error", "invalid type: expected an event channel"}}));
}

TEST_F(Bridge, AChannelDeliversTenThousandMessagesInOrder) {
  open();
  auto r = js(R"(
    const b = window.__HALVANE_BRIDGE__;
    const got = [];
    let done;
    const all = new Promise((resolve) => { done = resolve; });
    const id = b.channel((m) => { got.push(m.i); if (got.length === 10000) done(); });
    const sent = await b.invoke('stream', {n: 10000, onEvent: b.marker(id)});
    await all;
    b.unchannel(id);
    return {sent, count: got.length, ordered: got.every((v, i) => v === i)};)");
  EXPECT_EQ(r, nlohmann::json({{"sent", 10000}, {"count", 10000}, {"ordered", true}}));
}

TEST_F(Bridge, AChannelEndsWithItsPage) {
  open();
  auto r = js(
      "const b = window.__HALVANE_BRIDGE__; return await b.invoke('keep', {onEvent: b.marker(b.channel(() => {}))});");
  ASSERT_EQ(r, true);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->send("{\"type\":\"delta\"}"));
  reload_and_wait();
  EXPECT_FALSE(kept->send("{\"type\":\"delta\"}"));
}

TEST_F(Bridge, CallsCarryTheirPageLoad) {
  open();
  nlohmann::json first = invoke("page");
  EXPECT_EQ(invoke("page"), first);
  reload_and_wait();
  nlohmann::json second = invoke("page");
  ASSERT_TRUE(first["ok"].is_number() && second["ok"].is_number()) << first << second;
  EXPECT_NE(first, second);
}

TEST_F(Bridge, FrameworkOperationsRunOnlyWhenGranted) {
  bool exited = false;
  open();
  app->add_operation("plugin:process|exit", [&](Call c) {
    exited = true;
    c.reply.ok(nullptr);
  });
  struct Case {
    const char* name;
    nlohmann::json answer;  // {"ok": …} or the start of the refusal
  } cases[] = {
      {"plugin:app|version", {{"ok", "0.1.1"}}},
      {"plugin:app|name", {{"ok", "Halvane"}}},
      {"plugin:app|identifier", {{"ok", "dev.halvane.Halvane"}}},
      {"plugin:window|title", {{"ok", "Halvane"}}},
      {"plugin:process|restart", {{"ok", nullptr}}},
      {"plugin:process|exit", {{"error", "plugin:process|exit not allowed"}}},
      {"plugin:window|set_title", {{"error", "plugin:window|set_title not allowed"}}},
      {"plugin:window|close", {{"error", "plugin:window|close not allowed"}}},
      {"plugin:opener|open_url", {{"error", "plugin:opener|open_url not allowed"}}},
      {"plugin:resources|close", {{"error", "plugin:resources|close is not available in this build"}}},
  };
  for (const Case& c : cases) {
    nlohmann::json got = invoke(c.name, {{"url", "https://example.com/"}});
    if (c.answer.contains("ok")) {
      EXPECT_EQ(got, c.answer) << c.name;
    } else {
      ASSERT_TRUE(got.contains("error")) << c.name << " " << got.dump();
      EXPECT_TRUE(got["error"].get<std::string>().starts_with(c.answer["error"].get<std::string>()))
          << c.name << " " << got.dump();
    }
  }
  EXPECT_FALSE(exited);
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(opener.opened.empty());
  EXPECT_TRUE(calls.empty()) << "a framework operation reached the commands";
}

TEST_F(Bridge, CallsFromAnyOtherPageAreRejected) {
  open();
  // The bridge's own token is what a call must carry, even on our origin.
  auto forged = js(R"(return await window.webkit.messageHandlers.halvane.postMessage(
      {token: 'guess', cmd: 'echo', args: '{}'}).then((v) => 'ran', (e) => String(e.message || e));)");
  EXPECT_NE(forged.get<std::string>().find("own pages"), std::string::npos) << forged;

  // Should a foreign page ever get into the view, it finds no bridge and
  // its calls are refused.
  guint policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  gulong handler = g_signal_handler_find(view, G_SIGNAL_MATCH_ID, policy, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(handler, 0u);
  g_signal_handler_block(view, handler);
  int before = loads_finished;
  webkit_web_view_load_html(view, "<html><body>elsewhere</body></html>", "http://foreign.invalid/");
  ASSERT_TRUE(wait_for([&] { return loads_finished > before; }));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "http://foreign.invalid/");
  auto r = js(R"(
    const h = window.webkit.messageHandlers.halvane;
    const tryCall = (token) => h.postMessage({token, cmd: 'echo', args: '{}'}).then(() => 'ran', (e) => String(e.message || e));
    return {bridge: typeof window.__HALVANE_BRIDGE__, call: await tryCall('guess')};)");
  EXPECT_EQ(r["bridge"], "undefined");
  EXPECT_NE(r["call"].get<std::string>().find("own pages"), std::string::npos) << r;
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace halvane::framework::test
