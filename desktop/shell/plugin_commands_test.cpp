// The plugin commands through the dispatcher, against the scripted MCP
// server run as a real child process.
#include <gtest/gtest.h>

#include "engine/inner.hpp"
#include "runtime/signals.hpp"
#include "testing/desktop/test_shell.hpp"
#include "testing/mcp/scripted_server.hpp"

namespace halvane::shell {
namespace {

using nlohmann::json;

class WiredPlugins : public ::testing::Test {
 protected:
  void SetUp() override { runtime::ignore_sigpipe(); }

  json plugin(const std::string& id, bool enabled = true) const {
    json behaviour = {{"tools", json::array({{{"name", "pid"}, {"description", "the process id"}},
                                             {{"name", "get env!"}, {"inputSchema", {{"type", "object"}}}}})}};
    auto [program, args] = halvane::testing::scripted_server(behaviour);
    return {{"id", id}, {"name", "Demo"}, {"command", program}, {"args", args}, {"enabled", enabled}};
  }
  // The pid of the server the engine holds for `id` now.
  std::string running_pid(const std::string& id) const {
    auto e = f.state->engine;
    return halvane::testing::run([e, id]() -> asio::awaitable<std::string> {
      tools::McpServerPtr s = co_await e.plugin_server(id);
      co_return (co_await s->call(s->prefix() + "pid", json::object())).text;
    });
  }
  std::size_t held() const {
    return f.state->engine.inner().running_plugins.slots.with([](auto& slots) { return slots.size(); });
  }

  test::ShellFixture f;
};

TEST_F(WiredPlugins, TestPluginStartsAFreshServerAndListsItsTools) {
  f.ok("save_plugin", {{"plugin", plugin("my-tools")}});
  auto tools = f.ok("test_plugin", {{"id", "my-tools"}});
  EXPECT_EQ(tools, nlohmann::ordered_json::parse(R"([
    {"name":"my-tools__pid","description":"the process id","input_schema":{"type":"object"}},
    {"name":"my-tools__get_env_","description":"get env!","input_schema":{"type":"object"}}])"));
  std::string first = running_pid("my-tools");
  // The server stays for later turns, and a second test replaces it.
  EXPECT_EQ(running_pid("my-tools"), first);
  f.ok("test_plugin", {{"id", "my-tools"}});
  EXPECT_NE(running_pid("my-tools"), first);
  EXPECT_EQ(held(), 1u);

  f.ok("delete_plugin", {{"id", "my-tools"}});
  EXPECT_EQ(held(), 0u);
}

TEST_F(WiredPlugins, TestPluginRefusesAnUnknownOrSwitchedOffPlugin) {
  EXPECT_EQ(f.error("test_plugin", {{"id", "ghost"}}), "plugin not found or switched off");
  f.ok("save_plugin", {{"plugin", plugin("off", false)}});
  EXPECT_EQ(f.error("test_plugin", {{"id", "off"}}), "plugin not found or switched off");
  auto broken = plugin("broken");
  broken["command"] = "/nonexistent/mcp-server";
  f.ok("save_plugin", {{"plugin", broken}});
  EXPECT_EQ(f.error("test_plugin", {{"id", "broken"}}).rfind("starting `/nonexistent/mcp-server`", 0), 0u);
}

// Switching a plugin off, and testing it then, leave its running server in
// the engine's hands: only deleting it or starting it anew lets it go.
TEST_F(WiredPlugins, SwitchingOffOrTestingLeavesTheRunningServer) {
  json p = plugin("kept");
  f.ok("save_plugin", {{"plugin", p}});
  f.ok("test_plugin", {{"id", "kept"}});
  ASSERT_EQ(held(), 1u);
  p["enabled"] = false;
  f.ok("save_plugin", {{"plugin", p}});
  EXPECT_EQ(held(), 1u);
  EXPECT_EQ(f.error("test_plugin", {{"id", "kept"}}), "plugin not found or switched off");
  EXPECT_EQ(held(), 1u);
  auto slots_running = [&] {
    auto slot = f.state->engine.inner().running_plugins.slots.with([](auto& slots) { return slots.at("kept"); });
    auto running = slot->running.try_lock();
    if (!running) return false;
    const std::optional<engine::RunningPlugin>& held_server = **running;
    return held_server.has_value() && held_server->server->is_running();
  };
  EXPECT_TRUE(slots_running());
  f.ok("delete_plugin", {{"id", "kept"}});
  EXPECT_EQ(held(), 0u);
}

}  // namespace
}  // namespace halvane::shell
