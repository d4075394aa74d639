// The tools of a turn and the web search chain, through the engine.
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/signals.hpp"
#include "testing/engine/test_engine.hpp"
#include "testing/mcp/scripted_server.hpp"

namespace halvane::engine::test {
namespace {

using nlohmann::json;
using types::SearchProvider;

std::vector<std::string> names(const std::vector<tools::ToolSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.name);
  return out;
}

class ToolboxTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime::ignore_sigpipe(); }

  TurnTools assemble(std::vector<std::string> groups, std::string workspace = "") {
    types::Agent agent;
    agent.id = "a1";
    agent.name = "Helper";
    agent.tools = std::move(groups);
    agent.workspace = workspace.empty() ? (fx.dir / "ws").string() : workspace;
    auto e = engine;
    return run([e, agent]() -> asio::awaitable<TurnTools> {
      types::Settings settings;
      co_return co_await e.toolbox(agent, settings);
    });
  }
  std::vector<std::string> chain(types::Settings settings) {
    auto e = engine;
    std::vector<std::string> labels;
    auto backends = run([e, settings]() { return e.search_backends(settings); });
    for (const auto& b : backends) labels.push_back(b.kind == web::SearchBackend::Kind::OllamaApp
                                                        ? "app " + b.payload
                                                        : std::string(b.label()) + (b.payload.empty() ? "" : " " + b.payload));
    return labels;
  }
  void save_plugin(std::string id, json behaviour) {
    auto [program, args] = halvane::testing::scripted_server(behaviour);
    tools::PluginConfig p;
    p.id = std::move(id);
    p.name = "Plugin";
    p.command = program;
    p.args = args;
    auto e = engine;
    run([e, p]() { return e.save_plugin(p); });
  }
  void set_key(SearchProvider p, std::optional<std::string> key) {
    auto e = engine;
    run([e, p, key]() { return e.set_search_key(p, key); });
  }

  EngineFixture fx;
  Engine engine = fx.open_with(R"([{"kind":"ollama","id":"o1","label":"A","base_url":"http://127.0.0.1:9"},
                                   {"kind":"ollama","id":"o2","label":"B","base_url":"http://127.0.0.1:9"},
                                   {"kind":"ollama","id":"o3","label":"C","base_url":"http://127.0.0.1:8"}])");
};

TEST_F(ToolboxTest, GroupsBecomeSpecsInTheOrderOfTheSteps) {
  EXPECT_TRUE(assemble({}).specs.empty());
  EXPECT_TRUE(assemble({}).notices.empty());
  EXPECT_EQ(names(assemble({"terminal"}).specs), std::vector<std::string>{"run_command"});
  auto files = names(assemble({"files"}).specs);
  EXPECT_EQ(std::count(files.begin(), files.end(), "run_command"), 0);
  EXPECT_FALSE(files.empty());
  TurnTools routines = assemble({"routines", "plugin:", "plugin:unknown"});
  EXPECT_TRUE(routines.toolbox.runtimes().empty());
  EXPECT_EQ(names(routines.specs), (std::vector<std::string>{"create_routine", "list_routines"}));
  EXPECT_TRUE(routines.notices.empty());
  // Routines listed first still come last; web after the local tools.
  auto mixed = names(assemble({"routines", "web", "terminal"}).specs);
  EXPECT_EQ(mixed, (std::vector<std::string>{"run_command", "web_search", "web_fetch", "create_routine", "list_routines"}));
}

TEST_F(ToolboxTest, FailingGroupsBecomeNoticesAndTheOthersStay) {
  fs::path blocker = fx.dir / "file";
  std::ofstream(blocker) << "x";
  save_plugin("My-Bad", {{"init", "exit"}});
  TurnTools t = assemble({"files", "office", "web", "plugin:My-Bad"}, (blocker / "ws").string());
  ASSERT_EQ(t.notices.size(), 3u);
  EXPECT_TRUE(t.notices[0].starts_with("Files and terminal are unavailable: creating workspace ")) << t.notices[0];
  EXPECT_TRUE(t.notices[1].starts_with("Office tools are unavailable: ")) << t.notices[1];
  EXPECT_TRUE(t.notices[2].starts_with("Plugin My-Bad didn't start: ")) << t.notices[2];
  EXPECT_EQ(names(t.specs), (std::vector<std::string>{"web_search", "web_fetch"}));
}

TEST_F(ToolboxTest, OfficeOffersOnlyTheDocumentWriters) {
  EXPECT_EQ(names(assemble({"office"}).specs),
            (std::vector<std::string>{"create_spreadsheet", "create_document", "create_presentation"}));
  auto both = names(assemble({"office", "files"}).specs);
  ASSERT_EQ(both.size(), 8u);
  EXPECT_EQ(both.front(), "list_files");  // the local tools come first
  EXPECT_EQ(both.back(), "create_presentation");
}

TEST_F(ToolboxTest, APluginsToolsAreOfferedUnderItsPrefix) {
  save_plugin("my-tools", {{"tools", json::array({{{"name", "get weather!"}}})}});
  TurnTools t = assemble({"plugin:my-tools", "plugin:my-tools"});
  // Listed twice, the one server is added twice, with no notice.
  EXPECT_EQ(names(t.specs), (std::vector<std::string>{"my-tools__get_weather_", "my-tools__get_weather_"}));
  EXPECT_TRUE(t.notices.empty()) << t.notices.front();
  ASSERT_EQ(t.toolbox.runtimes().size(), 2u);
  EXPECT_EQ(t.toolbox.runtimes()[0], t.toolbox.runtimes()[1]);
}

TEST_F(ToolboxTest, TheSearchChainFollowsThePreferenceKeysAndConnections) {
  types::Settings s;
  s.disabled_providers = {"o3"};
  EXPECT_EQ(chain(s), (std::vector<std::string>{"app http://127.0.0.1:9", "DuckDuckGo", "Wikipedia"}));
  set_key(SearchProvider::tavily, "  tk  ");
  set_key(SearchProvider::brave, "bk");
  EXPECT_EQ(fx.secrets->get("search:tavily"), "tk");
  s.search_provider = SearchProvider::tavily;
  EXPECT_EQ(chain(s), (std::vector<std::string>{"Tavily tk", "app http://127.0.0.1:9", "Brave Search bk", "DuckDuckGo",
                                                "Wikipedia"}));
  s.search_provider = SearchProvider::ollama;  // no key: as "auto"
  s.searxng_url = "   ";
  EXPECT_EQ(chain(s)[0], "app http://127.0.0.1:9");
  s.search_provider = SearchProvider::searxng;
  s.searxng_url = "http://127.0.0.1:7 ";
  EXPECT_EQ(chain(s)[0], "SearXNG http://127.0.0.1:7 ");
  EXPECT_EQ(chain(s).size(), 6u);  // SearXNG only once
  set_key(SearchProvider::tavily, "   ");
  EXPECT_EQ(fx.secrets->get("search:tavily"), std::nullopt);
  auto keys = run([e = engine]() { return e.search_keys(); });
  EXPECT_EQ(keys, std::vector<SearchProvider>{SearchProvider::brave});
  auto labels = run([e = engine]() { return e.search_chain(); });
  EXPECT_EQ(labels, (std::vector<std::string>{"Ollama web search (app)", "Ollama web search (app)", "Brave Search",
                                              "DuckDuckGo", "Wikipedia"}));
}

}  // namespace
}  // namespace halvane::engine::test
