// Plugin records and their servers through the engine, against the scripted
// MCP server run as a real child process.
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/signals.hpp"
#include "testing/engine/test_engine.hpp"
#include "testing/mcp/scripted_server.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace halvane::engine::test {
namespace {

using nlohmann::json;
using tools::McpServerPtr;
using tools::PluginConfig;

// Each test gets its own fixture and engine, and so its own plugin records and running servers.
class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, writing to the pipe of a plugin process that has exited could end the whole
    // test program with SIGPIPE.
    runtime::ignore_sigpipe();
    engine = fx.open_with();
  }

  // The behaviour is passed to the scripted server through its command arguments, so it is part of
  // the configuration the engine compares. Unless told otherwise the server offers the tools pid
  // and env.
  PluginConfig plugin(std::string id, json behaviour = json::object()) {
    // A bare `{}` passed by a caller becomes a null JSON value, which is turned into an empty
    // object here.
    if (!behaviour.is_object()) behaviour = json::object();
    if (!behaviour.contains("tools")) behaviour["tools"] = json::array({{{"name", "pid"}}, {{"name", "env"}}});
    auto [program, args] = halvane::testing::scripted_server(behaviour);
    PluginConfig p;
    p.id = std::move(id);
    p.name = "Demo";
    p.command = program;
    p.args = args;
    return p;
  }
  PluginConfig save(PluginConfig p) {
    auto e = engine;
    return run([e, p]() { return e.save_plugin(p); });
  }
  // Gives null for a plugin that is not stored or is switched off, and throws when the start
  // fails.
  McpServerPtr server(const std::string& id, bool restart = false) {
    auto e = engine;
    return run([e, id, restart]() { return e.plugin_server(id, restart); });
  }
  std::string call(const McpServerPtr& s, const std::string& tool) {
    return run([s, tool]() -> asio::awaitable<std::string> {
      // The engine's side knows a tool by its prefixed name, so the server's prefix is put in
      // front of the plain one.
      co_return (co_await s->call(s->prefix() + tool, json::object())).text;
    });
  }

  EngineFixture fx;
  Engine engine;
};

TEST_F(PluginsTest, SavingMovesEnvValuesToTheSecretStoreAndStartingPutsThemBack) {
  // The empty id makes the engine derive one from the name: "My Tools" becomes `my_tools`, with
  // underscores in place of hyphens.
  PluginConfig p = plugin("", {});
  p.name = "My Tools";
  p.env = {{"TOKEN", "s3cret"}, {"EMPTY", ""}};
  PluginConfig stored = save(p);
  EXPECT_EQ(stored.id, "my_tools");
  EXPECT_EQ(stored.env, (std::map<std::string, std::string>{{"EMPTY", ""}, {"TOKEN", ""}}));
  // EMPTY had no value to hide, so TOKEN alone is in the secret entry.
  EXPECT_EQ(fx.secrets->get("plugin:my_tools"), R"({"TOKEN":"s3cret"})");
  EXPECT_EQ(fx.stored("plugins")->find("s3cret"), std::string::npos);

  json env = json::parse(call(server("my_tools"), "env"));
  EXPECT_EQ(env["TOKEN"], "s3cret");
  EXPECT_EQ(env["EMPTY"], "");

  // Saved again with the value left empty: the secret stays.
  save(stored);
  EXPECT_EQ(fx.secrets->get("plugin:my_tools"), R"({"TOKEN":"s3cret"})");
  // A name removed from env loses its secret.
  stored.env.erase("TOKEN");
  save(stored);
  // With no secret value left, the entry itself is removed instead of staying as an empty object.
  EXPECT_EQ(fx.secrets->get("plugin:my_tools"), std::nullopt);

  EXPECT_EQ(error_of([&] {
              PluginConfig bad = p;
              bad.command = "  ";
              save(bad);
            }),
            "a plugin needs a name and a command");
}

TEST_F(PluginsTest, OneServerIsSharedUntilTheConfigurationChangesOrARestartIsAsked) {
  save(plugin("demo"));
  McpServerPtr a = server("demo");
  McpServerPtr b = server("demo");
  EXPECT_EQ(a, b);
  std::string pid = call(a, "pid");

  // Saving identical fields keeps it.
  save(plugin("demo"));
  EXPECT_EQ(server("demo"), a);

  PluginConfig renamed = plugin("demo");
  // Any difference in the configuration counts, even the display name, and leads to a new process.
  renamed.name = "Renamed";
  save(renamed);
  McpServerPtr c = server("demo");
  EXPECT_NE(c, a);
  // The first process is still alive because `a` holds it, so the two ids cannot be equal by
  // reuse.
  EXPECT_NE(call(c, "pid"), pid);
  // The replaced server still serves whoever holds it.
  EXPECT_EQ(call(a, "pid"), pid);

  PluginConfig secret = renamed;
  secret.env = {{"KEY", "v1"}};
  save(secret);
  McpServerPtr d = server("demo");
  EXPECT_NE(d, c);
  // The stored record has an empty KEY both times. The change is noticed because the comparison is
  // made after the secrets are put back, v1 against v2.
  secret.env = {{"KEY", "v2"}};
  save(secret);
  EXPECT_NE(server("demo"), d);

  McpServerPtr e = server("demo");
  EXPECT_NE(server("demo", true), e);
}

TEST_F(PluginsTest, ASwitchedOffPluginKeepsItsServerAndADeletedOneHasItStopped) {
  save(plugin("demo"));
  // The returned pointer is dropped right after the call; the process stays alive through the
  // engine's own slot.
  int pid = std::stoi(call(server("demo"), "pid"));
  // Signal 0 is not delivered; it just tells whether the process exists.
  ASSERT_EQ(::kill(pid, 0), 0);
  PluginConfig off = plugin("demo");
  off.enabled = false;
  save(off);
  // Saving leaves the running servers alone.
  EXPECT_EQ(::kill(pid, 0), 0);

  save(plugin("demo"));
  pid = std::stoi(call(server("demo"), "pid"));
  auto e = engine;
  // Nothing holds the server any more once it is deleted: its process is
  // killed and reaped.
  run([e]() { return e.delete_plugin("demo"); });
  // A killed process that has not been reaped would still be found here, so -1 shows that both
  // have happened.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(server("demo"), nullptr);
  EXPECT_EQ(fx.stored("plugins"), "[]");
  // An id that is not stored still succeeds.
  run([e]() { return e.delete_plugin("nothing"); });
}

TEST_F(PluginsTest, ASlowStartHoldsUpOnlyItsOwnPlugin) {
  fs::path log = fx.dir / "slow.log";
  // The server logs the request but leaves it unanswered, which keeps the start waiting in its
  // handshake.
  save(plugin("slow", {{"init", "silent"}, {"log", log.string()}}));
  save(plugin("quick"));
  auto e = engine;
  // Spawned instead of run, as `run` would wait for the start to finish.
  auto slow = halvane::testing::test_runtime().spawn([e]() { return e.plugin_server("slow"); });
  // Wait until the slow plugin has its request and so holds its slot.
  for (;;) {
    // Opened afresh on each pass; until the server has created the file the text is just empty and
    // the loop goes on.
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("initialize") != std::string::npos) break;
    std::this_thread::yield();
  }
  EXPECT_NE(server("quick"), nullptr);
  // The slow start must still be in progress, or the quick one would prove nothing.
  EXPECT_FALSE(slow.is_finished());
  // Ends the start here instead of waiting for the handshake limit.
  slow.abort();
}

TEST_F(PluginsTest, AFailedStartNeverShowsTheSecretValues) {
  // The server is told to print TOKEN to its error output and exit, so that output becomes part of
  // the start error.
  PluginConfig p = plugin("leaky", {{"env_stderr", {"TOKEN"}}, {"init", "exit"}});
  p.env = {{"TOKEN", "s3cret-value"}};
  save(p);
  std::string text = error_of([&] { server("leaky"); });
  // The variable's name stays readable for the user while its value is masked.
  EXPECT_NE(text.find("TOKEN=***"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

TEST_F(PluginsTest, AKeyringThatCannotBeReadStartsThePluginWithoutItsSavedValues) {
  PluginConfig p = plugin("locked");
  p.env = {{"TOKEN", "s3cret"}, {"EMPTY", ""}};
  save(p);
  // Set after the save, so the value is already in the store and just reading it back fails.
  fx.secrets->fail_reads_with("keyring locked");
  log::Capture logs;
  McpServerPtr s = server("locked");
  ASSERT_NE(s, nullptr);
  json env = json::parse(call(s, "env"));
  EXPECT_EQ(env["TOKEN"], "");
  EXPECT_EQ(env["EMPTY"], "");
  EXPECT_TRUE(logs.has(log::Level::warning, "the saved environment of a plugin could not be read"));
  for (const auto& e : logs.events())
    for (const auto& [key, value] : e.fields) EXPECT_EQ(value.find("s3cret"), std::string::npos) << key;
  fx.secrets->fail_reads_with(std::nullopt);
  // The value returns once reads work again: starting without it did not erase what was saved.
  EXPECT_EQ(json::parse(call(server("locked", true), "env"))["TOKEN"], "s3cret");
}

TEST_F(PluginsTest, AFailedStartLeavesNoServer) {
  PluginConfig p = plugin("broken");
  p.command = "/nonexistent/plugin";
  save(p);
  // Position 0 means the message begins with this text; what follows depends on the system.
  EXPECT_EQ(error_of([&] { server("broken"); }).rfind("starting `/nonexistent/plugin`: ", 0), 0u);
  // The failed start leaves its slot empty and unlocked, so a corrected record under the same id
  // can start.
  save(plugin("broken"));
  EXPECT_NE(server("broken"), nullptr);
}

}  // namespace
}  // namespace halvane::engine::test
