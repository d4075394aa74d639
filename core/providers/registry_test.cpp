#include "providers/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "providers/anthropic.hpp"
#include "providers/cli_agent.hpp"
#include "providers/ollama.hpp"
#include "providers/openai_compat.hpp"
#include "providers/orvix.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "testing/fake_anthropic.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/fake_openai.hpp"
#include "testing/provider_chat.hpp"
#include "testing/temp_dir.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace halvane::providers {
namespace {

using testing::run;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Reply;
namespace openai = testing::openai;
namespace fake_ollama = testing::ollama;
namespace fake_anthropic = testing::anthropic;

std::vector<types::ModelInfo> list(const Registry& registry) {
  return run([&registry] { return registry.all_models(); });
}

std::vector<types::ModelInfo> own_models(const ProviderPtr& p) {
  return run([p] { return p->models(); });
}

std::vector<log::Event> warnings(const log::Capture& capture) {
  std::vector<log::Event> out;
  for (auto& e : capture.events())
    if (e.level == log::Level::warning) out.push_back(e);
  return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The listed models grouped by connection, each group in listed order; a
// connection whose models were not listed together shows up twice.
std::map<std::string, std::vector<types::ModelInfo>> by_provider(const std::vector<types::ModelInfo>& models) {
  std::map<std::string, std::vector<types::ModelInfo>> out;
  std::string previous;
  for (const auto& m : models) {
    const auto& id = m.model_ref.provider_id;
    if (id != previous && out.count(id)) ADD_FAILURE() << "models of " << id << " are not listed together";
    out[id].push_back(m);
    previous = id;
  }
  return out;
}

std::vector<std::string> names(const std::vector<types::ModelInfo>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.model_ref.model);
  return out;
}

ProviderConfig openai_at(const std::string& id, const std::string& url, std::optional<std::string> key = {}) {
  return ProviderConfig::OpenAiCompat{id, "OpenAI " + id, url, std::move(key)};
}

// An OpenAI-compatible server listing these models.
std::unique_ptr<FakeHttpServer> openai_server(const std::vector<std::string>& models) {
  auto server = std::make_unique<FakeHttpServer>();
  server->on("GET", "/models", openai::model_list(models));
  return server;
}

// The fake coding agent linked as "opencode", printing `listing` for "models".
class FakeOpencode {
 public:
  explicit FakeOpencode(std::string_view listing) {
    fs::create_directories(dir_ / "bin");
    fs::create_symlink(fs::path(HALVANE_SOURCE_DIR) / "testing/fake_agents/fake_agent", binary());
    dir_.write("control/opencode.out", listing);
  }
  fs::path binary() const { return dir_ / "bin/opencode"; }

 private:
  testing::TempDir dir_{"registry-test"};
};

TEST(ProviderConfigBuild, BuildsEveryKindWithoutStartingAnything) {
  std::vector<ProviderConfig> configs = {
      ProviderConfig::Ollama{"ollama-local", "Ollama", "http://127.0.0.1:9/"},
      ProviderConfig::OpenAiCompat{"groq", "Groq", "http://127.0.0.1:9/v1//", "sk-g"},
      ProviderConfig::Anthropic{"claude", "Anthropic", "sk-ant"},
      ProviderConfig::CliAgent{"cli-codex", "Codex CLI", CliKind::codex, "/nowhere/codex"},
      ProviderConfig::Orvix{"orvix-d1", "Deployment", "d1", "http://127.0.0.1:9/v1", "sk-o"},
  };
  const types::ProviderKind kinds[] = {types::ProviderKind::ollama, types::ProviderKind::open_ai_compat,
                                       types::ProviderKind::anthropic, types::ProviderKind::cli_agent,
                                       types::ProviderKind::orvix};
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const ProviderConfig before = configs[i];
    ProviderPtr p = configs[i].build();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind(), kinds[i]);
    EXPECT_EQ(p->id(), configs[i].id());
    EXPECT_EQ(p->label(), configs[i].label());
    EXPECT_EQ(configs[i], before);
  }
  EXPECT_EQ(std::dynamic_pointer_cast<const Ollama>(configs[0].build())->base_url(), "http://127.0.0.1:9");
  EXPECT_EQ(std::dynamic_pointer_cast<const OpenAiCompat>(configs[1].build())->base_url(), "http://127.0.0.1:9/v1");
  auto cli = std::dynamic_pointer_cast<const CliAgent>(configs[3].build());
  EXPECT_EQ(cli->binary(), fs::path("/nowhere/codex"));
  EXPECT_EQ(cli->agent(), CliKind::codex);
  EXPECT_TRUE(std::dynamic_pointer_cast<const Orvix>(configs[4].build())->has_endpoint());
}

TEST(Registry, ListsTheModelsOfEveryKindTogether) {
  FakeHttpServer ollama_server;
  ollama_server.on("GET", "/api/tags",
                   fake_ollama::tags({fake_ollama::tag("llama3.1:8b"), fake_ollama::tag("qwen2.5-coder:7b")}));
  ollama_server.on("GET", "/api/ps", fake_ollama::ps({"llama3.1:8b"}));
  ollama_server.on("POST", "/api/show", fake_ollama::show({"completion", "tools"}, nlohmann::ordered_json::object()));
  auto compat_server = openai_server({"gpt-4o", "o3-mini", "text-embedding-3-small"});
  FakeHttpServer anthropic_server;
  anthropic_server.on("GET", "/v1/models",
                      fake_anthropic::model_list({{"claude-opus-4-1", "Claude Opus 4.1"}, {"claude-haiku-4", "Claude Haiku 4"}}));
  auto deployment_server = openai_server({"orvix-llama-70b"});
  FakeOpencode opencode("openai/gpt-5\nanthropic/claude-sonnet-4\n");

  // The Anthropic service address is fixed for a stored connection, so that
  // one is made directly to reach the fake service.
  std::vector<ProviderPtr> providers = {
      ProviderConfig(ProviderConfig::Ollama{"ollama-local", "Ollama", ollama_server.url()}).build(),
      ProviderConfig(openai_at("compat", compat_server->url(), "sk-c")).build(),
      std::make_shared<Anthropic>("claude", "Anthropic", "sk-ant", Anthropic::Limits{}, anthropic_server.url() + "/v1"),
      ProviderConfig(ProviderConfig::CliAgent{"cli-opencode", "opencode", CliKind::open_code,
                                              opencode.binary().string()})
          .build(),
      ProviderConfig(ProviderConfig::Orvix{"orvix-d1", "Deployment", "d1", deployment_server->url(), "sk-o"}).build(),
  };
  Registry registry(providers);
  ASSERT_EQ(registry.size(), 5u);

  log::Capture capture;
  auto groups = by_provider(list(registry));
  EXPECT_TRUE(warnings(capture).empty());

  EXPECT_EQ(names(groups["ollama-local"]), (std::vector<std::string>{"llama3.1:8b", "qwen2.5-coder:7b"}));
  EXPECT_EQ(names(groups["compat"]), (std::vector<std::string>{"gpt-4o", "o3-mini", "text-embedding-3-small"}));
  EXPECT_EQ(names(groups["claude"]), (std::vector<std::string>{"claude-opus-4-1", "claude-haiku-4"}));
  EXPECT_EQ(names(groups["cli-opencode"]), (std::vector<std::string>{"openai/gpt-5", "anthropic/claude-sonnet-4"}));
  EXPECT_EQ(names(groups["orvix-d1"]), (std::vector<std::string>{"orvix-llama-70b"}));
  EXPECT_EQ(groups.size(), 5u);
  // Each connection's entries are exactly what it lists on its own.
  for (const auto& p : providers) EXPECT_EQ(groups[p->id()], own_models(p)) << p->id();
  EXPECT_EQ(groups["orvix-d1"][0].locality, types::Locality::remote);
  EXPECT_TRUE(groups["ollama-local"][0].loaded);
}

TEST(Registry, AFailingConnectionGivesOneWarningAndTheOthersModels) {
  auto good = openai_server({"m1", "m2"});
  auto other = openai_server({"x"});
  auto empty = openai_server({});
  FakeHttpServer bad;
  bad.on("GET", "/models", Reply::text(500, "boom"));
  auto registry = Registry::from_configs({openai_at("good", good->url()), openai_at("bad", bad.url()),
                                          openai_at("other", other->url()), openai_at("empty", empty->url())});

  log::Capture capture;
  auto groups = by_provider(list(registry));
  EXPECT_EQ(names(groups["good"]), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(names(groups["other"]), (std::vector<std::string>{"x"}));
  EXPECT_EQ(groups.size(), 2u);

  auto seen = warnings(capture);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "listing models failed: HTTP 500 Internal Server Error: boom");
  EXPECT_EQ(seen[0].fields, (Fields{{"provider", "bad"}}));
}

TEST(Registry, AStalledConnectionIsCutAtTheListingLimit) {
  auto good = openai_server({"m1"});
  FakeHttpServer stalled;
  stalled.on("GET", "/models", Reply::silence());
  FakeHttpServer stalled_ollama;
  stalled_ollama.on("GET", "/api/tags", Reply::silence());
  // Far below the connections' own limits, so only the registry can end the
  // stalled listings this soon.
  auto registry = Registry::from_configs({openai_at("stalled", stalled.url()), openai_at("good", good->url()),
                                          ProviderConfig::Ollama{"ollama", "Ollama", stalled_ollama.url()}},
                                         {.models_limit = 300ms});

  // Time moves only by hand, once the good listing is done (its time-out
  // begun and ended) while the other two are parked: however slow the
  // machine, the limit cuts exactly the stalled ones.
  runtime::Runtime rt;
  auto& time = runtime::ManualTime::install(rt.context());
  log::Capture capture;
  auto task = rt.spawn([&registry] { return registry.all_models(); });
  time.wait_until([](std::size_t started, std::size_t sleepers) { return started == 3 && sleepers == 2; });
  time.advance(300ms);
  auto models = task.wait_blocking();
  EXPECT_EQ(names(models), (std::vector<std::string>{"m1"}));
  auto seen = warnings(capture);
  std::sort(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.fields < b.fields; });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "listing models failed: timed out after 300 ms");
  EXPECT_EQ(seen[0].fields, (Fields{{"provider", "ollama"}}));
  EXPECT_EQ(seen[1].message, "listing models failed: timed out after 300 ms");
  EXPECT_EQ(seen[1].fields, (Fields{{"provider", "stalled"}}));
}

TEST(Registry, EmptyAndAllFailingRegistriesListNothing) {
  log::Capture capture;
  EXPECT_TRUE(list(Registry::from_configs({})).empty());
  EXPECT_TRUE(warnings(capture).empty());

  FakeHttpServer gone;
  const std::string url = gone.url();
  gone.stop();
  auto registry = Registry::from_configs({openai_at("a", url), ProviderConfig::Ollama{"b", "B", url}});
  EXPECT_TRUE(list(registry).empty());
  EXPECT_EQ(warnings(capture).size(), 2u);
}

TEST(Registry, ALaterConfigurationWithTheSameIdWins) {
  auto first = openai_server({"from-first"});
  auto second = openai_server({"from-second"});
  auto third = openai_server({"from-third"});
  auto registry = Registry::from_configs({ProviderConfig::Ollama{"a", "First a", first->url()},
                                          openai_at("b", second->url()), openai_at("a", third->url())});
  ASSERT_EQ(registry.size(), 2u);
  ProviderPtr a = registry.get("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->kind(), types::ProviderKind::open_ai_compat);
  EXPECT_EQ(a->label(), "OpenAI a");
  EXPECT_EQ(registry.get("c"), nullptr);

  auto groups = by_provider(list(registry));
  EXPECT_EQ(names(groups["a"]), (std::vector<std::string>{"from-third"}));
  EXPECT_EQ(names(groups["b"]), (std::vector<std::string>{"from-second"}));
  EXPECT_TRUE(first->requests().empty());
}

TEST(Registry, IdsOfOtherKeyringSecretsAreRefused) {
  struct Case {
    std::string id;
    bool reserved;
  };
  const Case cases[] = {
      {"orvix-account", true}, {"search:tavily", true}, {"search:", true},       {"plugin:github", true},
      {"plugin:", true},       {"orvix-d1", false},     {"orvix-accounts", false}, {"search", false},
      {"Search:tavily", false}, {"my-plugin:x", false}, {"ollama-local", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_reserved_connection_id(c.id), c.reserved);
    ProviderConfig config = openai_at(c.id, "http://127.0.0.1:9", "secret");
    if (c.reserved) {
      const std::string expected =
          "the connection id \"" + c.id + "\" is reserved: the keyring keeps another secret under it";
      try {
        config.build();
        ADD_FAILURE() << "built";
      } catch (const Error& e) {
        EXPECT_EQ(error_text(e), expected);
      }
      EXPECT_THROW(check_connection_id(c.id), Error);
    } else {
      EXPECT_NE(config.build(), nullptr);
      EXPECT_NO_THROW(check_connection_id(c.id));
    }
  }
}

TEST(Registry, AConnectionWithAReservedIdIsLeftOutAndGetsNoRequest) {
  auto server = openai_server({"m"});
  auto good = openai_server({"ok"});
  log::Capture capture;
  // As if the cloud session token had been put back as this connection's key.
  auto registry = Registry::from_configs({openai_at("orvix-account", server->url(), "session-token"),
                                          ProviderConfig::Orvix{"search:brave", "S", std::nullopt, server->url(), "k"},
                                          openai_at("good", good->url())});
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.get("orvix-account"), nullptr);
  auto seen = warnings(capture);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message,
            "connection left out: the connection id \"orvix-account\" is reserved: the keyring keeps another "
            "secret under it");
  EXPECT_EQ(seen[0].fields, (Fields{{"provider", "orvix-account"}}));
  EXPECT_EQ(seen[1].fields, (Fields{{"provider", "search:brave"}}));

  EXPECT_EQ(names(list(registry)), (std::vector<std::string>{"ok"}));
  EXPECT_TRUE(server->requests().empty());
}

TEST(Registry, AnAbortedListingReportsNothing) {
  FakeHttpServer stalled;
  stalled.on("GET", "/models", Reply::silence());
  auto registry = Registry::from_configs({openai_at("stalled", stalled.url())});
  log::Capture capture;
  runtime::Runtime rt;
  auto task = rt.spawn([&registry] { return registry.all_models(); });
  stalled.wait_for_requests(1);
  task.abort();
  EXPECT_THROW(task.wait_blocking(), runtime::Aborted);
  // The connection's own step winds down after the caller; once it lets go
  // of its handle on the provider, anything it had to report is reported.
  ProviderPtr provider = registry.get("stalled");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (provider.use_count() > 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(provider.use_count(), 2);  // this test's and the registry's
  EXPECT_TRUE(warnings(capture).empty());
}

TEST(Registry, AListingNeedsNothingOfTheRegistryOnceStarted) {
  auto server = openai_server({"m1", "m2"});
  auto registry = std::make_unique<Registry>(Registry::from_configs({openai_at("p", server->url())}));
  auto listing = registry->all_models();
  registry.reset();  // the engine swapped in a new registry
  auto models = run([&listing]() mutable { return std::move(listing); });
  EXPECT_EQ(names(models), (std::vector<std::string>{"m1", "m2"}));
}

}  // namespace
}  // namespace halvane::providers
