#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "engine/engine.hpp"
#include "store/keychain.hpp"
#include "testing/engine/test_engine.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_openai.hpp"
#include "testing/until.hpp"
#include "util/error.hpp"

namespace halvane::engine {
namespace {

using namespace std::chrono_literals;
using providers::ProviderConfig;
using testing::FakeHttpServer;
using testing::Reply;
using namespace test;
namespace openai = testing::openai;

ProviderConfig openai_at(const std::string& id, const std::string& url, std::optional<std::string> key = {}) {
  return ProviderConfig::OpenAiCompat{id, "Endpoint " + id, url, std::move(key)};
}

// An OpenAI-compatible server listing these models.
std::unique_ptr<FakeHttpServer> serving(const std::vector<std::string>& models) {
  auto server = std::make_unique<FakeHttpServer>();
  server->on("GET", "/models", openai::model_list(models));
  return server;
}

class Connections : public ::testing::Test, public EngineFixture {
 protected:
  void add(ProviderConfig config) {
    run([e = engine, config]() { return e.add_provider(config); });
  }
  void remove(std::string id) {
    run([e = engine, id]() { return e.remove_provider(id); });
  }
  std::vector<ProviderConfig> configs() {
    return run([e = engine]() -> asio::awaitable<std::vector<ProviderConfig>> {
      auto guard = co_await e.inner().configs.read();
      co_return *guard;
    });
  }
  std::vector<Connection> connections() {
    return run([e = engine] { return e.connections(); });
  }
  std::vector<types::ModelInfo> models() {
    return run([e = engine] { return e.models(); });
  }
  std::vector<types::ModelInfo> routable(std::optional<types::ModelRef> pinned = {}) {
    return run([e = engine, pinned] { return e.routable_models(pinned); });
  }
  void fail(types::ModelRef model, std::string error) {
    run([e = engine, model, error] { return e.record_failure(model, error); });
  }

  Engine engine = open_with();
};

TEST_F(Connections, KeysGoToTheSecretStoreAndComeBackInTheProviders) {
  auto server = serving({"m"});
  add(openai_at("oa", server->url(), "sk-1"));
  EXPECT_EQ(secrets->entries(), (std::map<std::string, std::string>{{"oa", "sk-1"}}));
  EXPECT_EQ(stored("providers"), R"([{"kind":"open_ai_compat","id":"oa","label":"Endpoint oa","base_url":")" +
                                     server->url() + R"(","api_key":null}])");
  EXPECT_EQ(configs(), (std::vector<ProviderConfig>{openai_at("oa", server->url())}));

  models();
  EXPECT_EQ(server->wait_for_requests(1)[0].header("authorization"), "Bearer sk-1");

  auto view = connections();
  ASSERT_EQ(view.size(), 1u);
  EXPECT_TRUE(view[0].has_secret);
  EXPECT_TRUE(view[0].to_json()["config"]["api_key"].is_null());
}

TEST_F(Connections, SavedWithoutAKeyKeepsTheStoredOneOnlyForTheSameServer) {
  secrets->set("an", "sk-ant-old");
  add(ProviderConfig::Anthropic{"an", "Anthropic", ""});
  EXPECT_EQ(secrets->get("an"), "sk-ant-old");

  auto first = serving({"m"});
  auto second = serving({"m"});
  add(openai_at("oa", first->url() + "/v1", "sk-1"));
  add(openai_at("b", second->url()));
  // Edited without its key, on the same server: moved to the end, key kept.
  add(openai_at("oa", first->url() + "/v2/"));
  EXPECT_EQ(ids_of(configs()), (std::vector<std::string>{"an", "b", "oa"}));
  EXPECT_EQ(secrets->get("oa"), "sk-1");
  add(openai_at("oa", first->url(), "sk-2"));
  EXPECT_EQ(secrets->get("oa"), "sk-2");

  // Moved to another server: the key stays behind and is not sent there.
  add(openai_at("oa", second->url()));
  EXPECT_EQ(secrets->get("oa"), std::nullopt);
  models();
  for (const auto& r : second->requests()) EXPECT_EQ(r.header("authorization"), std::nullopt);
}

TEST(KeyMayFollow, OnlyTheSameKindAtTheSameOrigin) {
  auto oa = [](std::string url) { return ProviderConfig(ProviderConfig::OpenAiCompat{"x", "X", std::move(url), {}}); };
  auto orvix = [](std::optional<std::string> url) {
    return ProviderConfig(ProviderConfig::Orvix{"x", "X", "d", std::move(url), {}});
  };
  struct Case {
    ProviderConfig previous, next;
    bool follows;
  };
  const Case cases[] = {
      {oa("https://api.example.com/v1"), oa("https://API.example.com:443/v2"), true},
      {oa("http://127.0.0.1:8080"), oa("127.0.0.1:8080/v1"), true},
      {oa("https://api.example.com"), oa("http://api.example.com"), false},
      {oa("https://api.example.com"), oa("https://api.example.com:8443"), false},
      {oa("https://api.example.com"), oa("https://evil.example.net"), false},
      {oa("https://api.example.com"), oa("not a url at all"), false},
      {orvix(std::nullopt), orvix(std::nullopt), true},
      {orvix(std::nullopt), orvix("https://d.orvix.example"), false},
      {ProviderConfig::Anthropic{"x", "X", ""}, ProviderConfig::Anthropic{"x", "Y", ""}, true},
      {ProviderConfig::Anthropic{"x", "X", ""}, oa("https://api.anthropic.com"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(key_may_follow(c.previous, c.next), c.follows)
        << c.previous.serialize().dump() << " -> " << c.next.serialize().dump();
}

TEST_F(Connections, RemovingDeletesTheKeyEvenOfAnUnknownId) {
  secrets->set("ghost", "k");
  add(ProviderConfig::Anthropic{"an", "Anthropic", "sk-a"});
  const auto before = stored("providers");
  remove("ghost");
  EXPECT_EQ(secrets->get("ghost"), std::nullopt);
  EXPECT_EQ(stored("providers"), before);
  remove("an");
  EXPECT_EQ(secrets->entries(), (std::map<std::string, std::string>{}));
  EXPECT_EQ(stored("providers"), "[]");
}

TEST_F(Connections, ReservedIdsAndKeyringFailures) {
  secrets->set("orvix-account", "session-token");
  EXPECT_EQ(error_of([&] { add(openai_at("orvix-account", test::nowhere, "sk")); }),
            "the connection id \"orvix-account\" is reserved: the keyring keeps another secret under it");
  remove("orvix-account");
  EXPECT_EQ(secrets->get("orvix-account"), "session-token");

  secrets->fail_with("keyring locked");
  EXPECT_EQ(error_of([&] { add(openai_at("oa", test::nowhere, "sk")); }), "keyring locked");
  EXPECT_TRUE(configs().empty());
  EXPECT_EQ(stored("providers"), "[]");
  // Removing goes on without the keyring.
  secrets->fail_with(std::nullopt);
  add(openai_at("oa", test::nowhere, "sk"));
  secrets->fail_with("keyring locked");
  remove("oa");
  EXPECT_TRUE(configs().empty());
}

TEST_F(Connections, TheViewOfEveryKindWithItsNotes) {
  auto server = serving({"gpt-a", "gpt-b", "gpt-c"});
  put_text("settings", R"({"disabled_providers":["off"],"disabled_models":["oa/gpt-b"]})");
  const std::string agent = std::string(HALVANE_SOURCE_DIR) + "/testing/fake_agents/fake_agent";
  put_text("providers", "[]");
  engine = open(options());
  add(openai_at("oa", server->url(), "sk"));
  add(openai_at("off", test::nowhere));
  add(ProviderConfig::CliAgent{"cli-codex", "Codex CLI", providers::CliKind::codex, agent});
  add(ProviderConfig::CliAgent{"cli-claude", "Claude Code", providers::CliKind::claude_code, agent});
  add(ProviderConfig::Orvix{"orvix-d1", "Deployment", "d1", std::nullopt, std::nullopt});
  fail({"oa", "gpt-c"}, "HTTP 500 Internal Server Error: boom");

  auto view = connections();
  ASSERT_EQ(ids_of(view), (std::vector<std::string>{"oa", "off", "cli-codex", "cli-claude", "orvix-d1"}));
  auto first = view[0].to_json();
  first["status"]["latency_ms"] = 1;
  EXPECT_EQ(first.dump(),
            R"({"config":{"kind":"open_ai_compat","id":"oa","label":"Endpoint oa","base_url":")" + server->url() +
                R"(","api_key":null},"kind":"open_ai_compat","label":"Endpoint oa","enabled":true,"has_secret":true,)"
                R"("status":{"online":true,"latency_ms":1,"error":null},"models":[)"
                R"({"provider_id":"oa","model":"gpt-a","display_name":"gpt-a","caps":{"vision":false,"tools":true,"thinking":false,"context_len":null},"locality":"local","params_b":null,"size_bytes":null,"loaded":false,"enabled":true,"last_error":null},)"
                R"({"provider_id":"oa","model":"gpt-b","display_name":"gpt-b","caps":{"vision":false,"tools":true,"thinking":false,"context_len":null},"locality":"local","params_b":null,"size_bytes":null,"loaded":false,"enabled":false,"last_error":null},)"
                R"({"provider_id":"oa","model":"gpt-c","display_name":"gpt-c","caps":{"vision":false,"tools":true,"thinking":false,"context_len":null},"locality":"local","params_b":null,"size_bytes":null,"loaded":false,"enabled":true,"last_error":"HTTP 500 Internal Server Error: boom"}],)"
                R"("note":null})");

  EXPECT_FALSE(view[1].enabled);
  EXPECT_FALSE(view[1].has_secret);
  EXPECT_FALSE(view[1].status.online);
  EXPECT_TRUE(view[1].status.error.has_value());
  EXPECT_TRUE(view[1].models.empty());
  EXPECT_EQ(view[2].note, "Runs in an empty sandbox folder. This CLI can't fully disable its own tools.");
  EXPECT_EQ(view[3].note,
            "Its own tools and MCP servers are off; it uses your agents' Halvane tools, with the usual approvals.");
  EXPECT_EQ(view[2].models.size(), 1u);
  EXPECT_EQ(view[4].note, "Orvix deployment");
  EXPECT_EQ(view[4].status.error, "This deployment has no endpoint yet");
  EXPECT_TRUE(view[4].to_json()["config"]["api_key"].is_null());

  // The view filled the cache with the models of the online connections.
  const auto listed_before = server->requests().size();
  EXPECT_EQ(models().size(), 3u + 1u + 3u);
  EXPECT_EQ(server->requests().size(), listed_before);
}

TEST_F(Connections, TheModelListIsCachedForSixtySeconds) {
  auto server = serving({"m1", "m2"});
  add(openai_at("oa", server->url()));
  EXPECT_EQ(ids_of(models()), (std::vector<std::string>{"oa/m1", "oa/m2"}));
  EXPECT_EQ(server->requests().size(), 1u);
  clock->advance(59s + 999ms);
  models();
  EXPECT_EQ(server->requests().size(), 1u);
  clock->advance(1ms);
  models();
  EXPECT_EQ(server->requests().size(), 2u);

  // A change of connections empties it.
  add(openai_at("other", test::nowhere));
  models();
  EXPECT_EQ(server->requests().size(), 3u);
}

TEST_F(Connections, AFailedModelIsLeftOutForTenMinutesUnlessPinned) {
  auto server = serving({"m1", "m2"});
  add(openai_at("oa", server->url()));
  fail({"oa", "m1"}, "boom");
  clock->advance(599s);
  EXPECT_EQ(ids_of(routable()), (std::vector<std::string>{"oa/m2"}));
  EXPECT_EQ(ids_of(routable(types::ModelRef{"oa", "m1"})), (std::vector<std::string>{"oa/m1", "oa/m2"}));
  EXPECT_EQ(run([e = engine] { return e.recent_failures(); }), (FailureMap{{{"oa", "m1"}, "boom"}}));

  clock->advance(1s);
  EXPECT_EQ(ids_of(routable()), (std::vector<std::string>{"oa/m1", "oa/m2"}));
  EXPECT_TRUE(run([e = engine] { return e.recent_failures(); }).empty());
  EXPECT_TRUE(run([e = engine]() -> asio::awaitable<bool> {
    auto guard = co_await e.inner().failures.read();
    co_return guard->empty();
  }));

  fail({"oa", "m2"}, "again");
  run([e = engine] { return e.clear_failure({"oa", "m2"}); });
  EXPECT_EQ(ids_of(routable()), (std::vector<std::string>{"oa/m1", "oa/m2"}));
}

// The view probes without any lock held, so a removal can finish while a
// probe still waits: the models it then finds must not reach the cache.
TEST_F(Connections, AViewThatRacedARemovalWritesNothingStale) {
  auto stays = serving({"s"});
  auto gate = std::make_shared<Gate>();
  FakeHttpServer slow;
  slow.on("GET", "/models", [gate](const testing::RecordedRequest&) {
    gate->wait();
    return openai::model_list({"gone"});
  });
  add(openai_at("stays", stays->url()));
  add(openai_at("slow", slow.url()));

  auto view = testing::test_runtime().spawn([e = engine] { return e.connections(); });
  slow.wait_for_requests(1);
  remove("slow");
  gate->open();
  EXPECT_EQ(ids_of(view.wait_blocking()), (std::vector<std::string>{"stays", "slow"}));

  const auto before = stays->requests().size();
  EXPECT_EQ(ids_of(models()), (std::vector<std::string>{"stays/s"}));
  EXPECT_EQ(stays->requests().size(), before + 1);
}

// A listing holds the registry for reading, so a removal waits for it and
// then empties the cache the listing wrote.
TEST_F(Connections, AListingRacedARemovalLeavesNoStaleModels) {
  auto gate = std::make_shared<Gate>();
  FakeHttpServer slow;
  slow.on("GET", "/models", [gate](const testing::RecordedRequest&) {
    gate->wait();
    return openai::model_list({"gone"});
  });
  add(openai_at("slow", slow.url()));

  auto listing = testing::test_runtime().spawn([e = engine] { return e.models(); });
  slow.wait_for_requests(1);
  auto removal = testing::test_runtime().spawn([e = engine] { return e.remove_provider("slow"); });
  // The removal waits for the listing's hold on the connections, so the
  // listing ends with the removal queued right behind it.
  run([e = engine] { return testing::until([e] { return e.inner().registry.waiting() == 1; }); });
  EXPECT_FALSE(removal.is_finished());
  gate->open();
  EXPECT_EQ(ids_of(listing.wait_blocking()), (std::vector<std::string>{"slow/gone"}));
  removal.wait_blocking();
  EXPECT_TRUE(models().empty());
}

// A SecretStore whose lookups of one id wait at a gate while it is armed.
class GatedSecrets final : public keychain::SecretStore {
 public:
  std::optional<std::string> get(std::string_view id) override {
    std::unique_lock lock(mutex_);
    if (armed_ && id == held_) {
      armed_ = false;
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    return inner_.get(id);
  }
  void set(std::string_view id, std::string_view value) override { inner_.set(id, value); }
  void remove(std::string_view id) override { inner_.remove(id); }

  void arm(std::string id) {
    std::lock_guard lock(mutex_);
    held_ = std::move(id);
    armed_ = true;
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  testing::MemorySecretStore inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string held_;
  bool armed_ = false, entered_ = false, released_ = false;
};

// Two connections added at once, the first still gathering its keys while
// the second is added: both end up stored and live.
TEST(ConnectionsReload, TwoAddsAtOnceBothLand) {
  EngineFixture f;
  auto gated = std::make_shared<GatedSecrets>();
  f.put_text("providers", "[]");
  auto data = f.dir.path();
  auto options = f.options();
  Engine engine = run([data, gated, options] { return Engine::open(data, std::nullopt, gated, options); });

  gated->arm("a");
  auto first = testing::test_runtime().spawn([engine] { return engine.add_provider(openai_at("a", test::nowhere)); });
  gated->wait_entered();
  auto second = testing::test_runtime().spawn([engine] { return engine.add_provider(openai_at("b", test::nowhere)); });
  gated->release();
  first.wait_blocking();
  second.wait_blocking();

  auto registry = run([engine]() -> asio::awaitable<std::shared_ptr<const providers::Registry>> {
    auto guard = co_await engine.inner().registry.read();
    co_return *guard;
  });
  EXPECT_NE(registry->get("a"), nullptr);
  EXPECT_NE(registry->get("b"), nullptr);
  EXPECT_NE(f.stored("providers")->find("\"id\":\"b\""), std::string::npos);
}

// Once against the desktop keyring: the key survives a restart there and
// nowhere else.
TEST(ConnectionsKeyring, KeysLiveInTheRealKeyring) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under scripts/test)";
  EngineFixture f;
  auto keyring = std::make_shared<keychain::Keychain>("halvane-engine-test-" + std::to_string(::getpid()));
  f.put_text("providers", "[]");
  auto data = f.dir.path();
  auto options = f.options();
  auto open = [&] { return run([data, keyring, options] { return Engine::open(data, std::nullopt, keyring, options); }); };
  auto server = serving({"m"});
  Engine engine = open();
  run([engine, url = server->url()] { return engine.add_provider(openai_at("kr", url, "sk-keyring")); });
  EXPECT_EQ(f.stored("providers")->find("sk-keyring"), std::string::npos);

  Engine reopened = open();
  run([reopened] { return reopened.models(); });
  EXPECT_EQ(server->wait_for_requests(1)[0].header("authorization"), "Bearer sk-keyring");
  EXPECT_TRUE(run([reopened] { return reopened.connections(); })[0].has_secret);
  run([reopened] { return reopened.remove_provider("kr"); });
  EXPECT_EQ(keyring->get("kr"), std::nullopt);
}

}  // namespace
}  // namespace halvane::engine
