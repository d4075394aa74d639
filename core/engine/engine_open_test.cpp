#include <gtest/gtest.h>

#include <string>

#include "engine/engine.hpp"
#include "testing/engine/test_engine.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/fake_openai.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace halvane::engine {
namespace {

using testing::FakeHttpServer;
using namespace test;
namespace fake_ollama = testing::ollama;

std::shared_ptr<const providers::Registry> registry_of(const Engine& engine) {
  return run([engine]() -> asio::awaitable<std::shared_ptr<const providers::Registry>> {
    auto guard = co_await engine.inner().registry.read();
    co_return *guard;
  });
}

std::vector<providers::ProviderConfig> configs_of(const Engine& engine) {
  return run([engine]() -> asio::awaitable<std::vector<providers::ProviderConfig>> {
    auto guard = co_await engine.inner().configs.read();
    co_return *guard;
  });
}

class EngineOpen : public ::testing::Test, public EngineFixture {
 protected:
  EngineOptions probing(const FakeHttpServer& ollama) const {
    EngineOptions o = options();
    o.autodetect.ollama_url = ollama.url();
    return o;
  }
};

TEST_F(EngineOpen, FirstStartWithNothingFoundStoresAnEmptyListAndNeverProbesAgain) {
  FakeAgents agents({});
  FakeHttpServer ollama;  // answers 404: no Ollama here
  Engine engine = open(probing(ollama));
  EXPECT_EQ(stored("providers"), "[]");
  EXPECT_TRUE(configs_of(engine).empty());
  EXPECT_EQ(ollama.requests().size(), 1u);

  ollama.on("GET", "/api/version", fake_ollama::version());
  agents.add("claude");
  Engine again = open(probing(ollama));
  EXPECT_TRUE(configs_of(again).empty());
  EXPECT_EQ(ollama.requests().size(), 1u);
}

TEST_F(EngineOpen, FirstStartStoresTheLocalOllamaThenTheCodingAgents) {
  FakeAgents agents({"codex", "claude"});
  FakeHttpServer ollama;
  ollama.on("GET", "/api/version", fake_ollama::version());
  Engine engine = open(probing(ollama));

  const std::string bin = agents.bin().string();
  EXPECT_EQ(stored("providers"),
            "[{\"kind\":\"ollama\",\"id\":\"ollama-local\",\"label\":\"Ollama (this machine)\",\"base_url\":\"" +
                ollama.url() +
                "\"},"
                "{\"kind\":\"cli_agent\",\"id\":\"cli-claude\",\"label\":\"Claude Code\",\"agent\":\"claude_code\","
                "\"binary\":\"" + bin + "/claude\"},"
                "{\"kind\":\"cli_agent\",\"id\":\"cli-codex\",\"label\":\"Codex CLI\",\"agent\":\"codex\","
                "\"binary\":\"" + bin + "/codex\"}]");
  EXPECT_EQ(ids_of(configs_of(engine)), (std::vector<std::string>{"ollama-local", "cli-claude", "cli-codex"}));
  EXPECT_EQ(registry_of(engine)->size(), 3u);

  agents.add("gemini");
  Engine again = open(probing(ollama));
  EXPECT_EQ(ids_of(configs_of(again)), (std::vector<std::string>{"ollama-local", "cli-claude", "cli-codex"}));
  EXPECT_EQ(ollama.requests().size(), 1u);
}

TEST_F(EngineOpen, AStoredEmptyListSkipsDetection) {
  FakeAgents agents({"claude"});
  FakeHttpServer ollama;
  ollama.on("GET", "/api/version", fake_ollama::version());
  put_text("providers", "[]");
  Engine engine = open(probing(ollama));
  EXPECT_TRUE(configs_of(engine).empty());
  EXPECT_TRUE(registry_of(engine)->empty());
  EXPECT_TRUE(ollama.requests().empty());
}

TEST_F(EngineOpen, SettingsAreLoadedAndAnUnreadableRecordGivesTheDefaults) {
  put_text("settings", R"({"disabled_providers":["x"],"compress_after_tokens":0})");
  types::Settings loaded = run([e = open_with()] { return e.settings(); });
  EXPECT_EQ(loaded.disabled_providers, (std::set<std::string>{"x"}));
  EXPECT_EQ(loaded.compress_after_tokens, 0u);

  for (const char* bad : {"{not json", R"({"compress_after_tokens":"many"})"}) {
    put_text("settings", bad);
    log::Capture capture;
    Engine engine = open_with();
    EXPECT_EQ(run([engine] { return engine.settings(); }), types::Settings{});
    EXPECT_TRUE(capture.has(log::Level::warning, "stored settings unreadable, starting with the defaults: "));
    // The stored text is left for the user to replace.
    EXPECT_EQ(stored("settings"), bad);
  }
}

TEST_F(EngineOpen, AnUnreadableConnectionListFailsTheStart) {
  put_text("providers", R"([{"kind":"ollama","id":"o"}])");
  try {
    open(options());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(error_text(e), "missing field `label` at line 1 column 27");
  }
  // Nothing was written over the user's list.
  EXPECT_EQ(stored("providers"), R"([{"kind":"ollama","id":"o"}])");
}

TEST_F(EngineOpen, AClassifierThatFailsToLoadLeavesRoutingUnclassified) {
  put_text("providers", "[]");
  log::Capture capture;
  auto data = dir.path();
  auto s = secrets;
  auto o = options();
  Engine engine = run([data, s, o] { return Engine::open(data, data / "no-such-model", s, o); });
  EXPECT_TRUE(engine.router()->classifiers().empty());
  EXPECT_TRUE(capture.has(log::Level::warning, "router model unavailable, routing without classification: "));

  log::Capture quiet;
  Engine plain = open(options());
  EXPECT_TRUE(plain.router()->classifiers().empty());
  EXPECT_FALSE(quiet.has(log::Level::warning, "router model unavailable"));
}

TEST_F(EngineOpen, ConnectionsWithoutAStoredKeyStillGetLiveProviders) {
  FakeHttpServer server;
  server.on("GET", "/models", testing::openai::model_list({"m"}));
  put_text("providers", R"([{"kind":"open_ai_compat","id":"oa","label":"A","base_url":")" + server.url() +
                            R"("},{"kind":"anthropic","id":"an","label":"B","api_key":""},)"
                            R"({"kind":"orvix","id":"orvix-d","label":"C","deployment_id":"d","base_url":")" +
                            server.url() + R"("},{"kind":"open_ai_compat","id":"keyed","label":"D","base_url":")" +
                            server.url() + R"("}])");
  secrets->set("keyed", "sk-stored");
  Engine engine = open(options());
  auto registry = registry_of(engine);
  for (const char* id : {"oa", "an", "orvix-d", "keyed"}) EXPECT_NE(registry->get(id), nullptr) << id;

  run([registry] { return registry->get("oa")->models(); });
  run([registry] { return registry->get("keyed")->models(); });
  auto seen = server.wait_for_requests(2);
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  EXPECT_EQ(seen[1].header("authorization"), "Bearer sk-stored");
  // The keys live in the providers only, never in the list the engine keeps.
  for (const auto& c : configs_of(engine)) EXPECT_EQ(c, c.split_secret().first);
}

TEST_F(EngineOpen, AgentsWorkInFoldersUnderTheRoot) {
  Engine engine = open_with();
  EXPECT_EQ(engine.workspaces_root(), dir / "Agents");
  types::Agent agent;
  agent.id = "a1";
  agent.name = "Research Bot";
  EXPECT_EQ(engine.workspace_of(agent), dir / "Agents/research-bot");
  EXPECT_EQ(engine.save_attachments(agent, {{"n.txt", "aGk="}}), "\n\n<file path=\"uploads/n.txt\">\nhi\n</file>");
  EXPECT_EQ(dir.read("Agents/research-bot/uploads/n.txt"), "hi");
}

}  // namespace
}  // namespace halvane::engine
