/*
 * Drives cloud sign-in, the account view, workspace choice and deployment linking through a real
 * engine, with a fake HTTP server as the cloud API and an in-memory secret store. A sign-in test
 * starts a login, posts a token to its loopback port as the browser would, waits for the login
 * task, then compares the view, the secret store and the stored account text. Tests that need no
 * login put the token straight into the secret store. Fake replies have to be registered before
 * the engine call that requests them, and the login task has to finish before its results are
 * read.
 */
#include "engine/orvix.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <iterator>

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "engine/operations.hpp"
#include "testing/engine/test_engine.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/loopback_client.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace halvane::engine {
namespace {

using namespace std::chrono_literals;
using halvane::testing::FakeHttpServer;
using halvane::testing::LoopbackClient;
using halvane::testing::Reply;
using providers::ProviderConfig;
using test::EnvVar;
using test::run;
using test::run_error_of;
namespace oa = providers::orvix_account;

// Three parts joined by dots, the middle one holding the expiry 1900000000 that the view later
// reports as `expires_at`. The first part is the text searched for in the database files.
const std::string token = "eyJhbGciOiJub25lIn0." + base64::encode_url(R"({"exp":1900000000})") + ".sig";

// A fake cloud API and console, reached through the environment as the
// application reaches a test cloud.
struct Cloud {
  // Declared before `api_url`, whose initializer asks it for its address; members are built in
  // declaration order.
  FakeHttpServer api;
  EnvVar api_url{"ORVIX_API_URL", api.url()};
  EnvVar console_url{"ORVIX_CONSOLE_URL", std::string("https://console.test")};

  // `teams` is spliced into the body as raw JSON, so it must be a complete array, `[]` for an
  // account without workspaces.
  void account(std::string teams) {
    api.on("GET", "/api/auth/me", Reply::json(200, R"({"user":{"email":"me@x"},"teams":)" + teams + "}"));
  }
};

// Both bases are built before the `engine` member, so the two environment variables are already
// set when the engine opens.
struct CloudEngine : test::EngineFixture, Cloud {
  Engine engine = open_with();

  // Port and state are copied out before the pending login is moved into the engine, because
  // `post_token` needs them afterwards. The result is the address the user would open in the
  // browser.
  std::string start_login(oa::LoginLimits limits = {}) {
    auto e = engine;
    auto& rt = halvane::testing::test_runtime();
    auto login = oa::PendingLogin::start(rt.executor());
    port = login.port();
    state = login.state();
    // `mutable` lets the login be moved out of the capture, so this closure is good for one call.
    return run([e, login = std::move(login), limits]() mutable { return e.orvix_login_start(std::move(login), limits); });
  }
  // Needs an earlier `start_login`, as the task is dereferenced unchecked. The handle is a copy:
  // taken before a second start or a cancel, it still refers to the earlier task.
  runtime::AbortHandle login_task() {
    return *engine.inner().login.with([](OrvixLogin& l) { return l.task; });
  }
  // Answers the latest `start_login`. The value goes into the form unescaped, so it must not
  // contain characters such as `&` or `%`.
  std::string post_token(const std::string& value) {
    return LoopbackClient::exchange(port, halvane::testing::form_post("/callback", "state=" + state + "&token=" + value));
  }
  OrvixAccountView view() {
    auto e = engine;
    return run([e] { return e.orvix_account(); });
  }

  // Overwritten by each `start_login`, like `state`; a test that needs the earlier port has to
  // copy it first.
  std::uint16_t port = 0;
  std::string state;
};

// The whole dump is compared, so the order of the fields counts as well as their values, and unset
// optionals must appear as null instead of being left out.
TEST(OrvixEngine, TheViewOfSomeoneWhoNeverSignedIn) {
  CloudEngine t;
  EXPECT_EQ(t.view().to_json().dump(),
            R"({"signed_in":false,"email":null,"workspaces":[],"workspace_id":null,"expires_at":null,)"
            R"("login_pending":false,"login_error":null,"console_url":"https://console.test"})");
  EXPECT_EQ(run_error_of([e = t.engine] { return e.orvix_deployments(); }), "Sign in to Orvix first.");
}

// The record stored beforehand has t2 selected. The choice survives the sign-in because the
// account still has t2, although t1 comes first, while the old email is replaced.
TEST(OrvixEngine, ASignInStoresTokenAndAccount) {
  CloudEngine t;
  t.account(R"([{"id":"t1","name":"Team","role":"owner"},{"id":"t2","name":"Two"}])");
  t.put_text("orvix_account", R"({"email":"old@x","workspaces":[],"workspace_id":"t2"})");
  std::string address = t.start_login();
  EXPECT_EQ(address, "https://console.test/desktop-login?port=" + std::to_string(t.port) + "&state=" + t.state +
                         "&client=Halvane");
  EXPECT_TRUE(t.view().login_pending);

  EXPECT_NE(t.post_token(token).find("Halvane is signed in"), std::string::npos);
  // The stores are read after the task has ended, so its writes cannot still be under way.
  t.login_task().wait_finished_blocking();

  EXPECT_EQ(t.secrets->get("orvix-account"), token);
  // The first request is the account lookup, made with the token that was just posted.
  EXPECT_EQ(t.api.requests().at(0).header("authorization"), "Bearer " + token);
  OrvixAccountView view = t.view();
  // `expires_at` comes from the token, as the account reply carries no expiry. Team t2 has no role
  // in the reply and gets an empty one.
  EXPECT_EQ(view.to_json().dump(),
            R"({"signed_in":true,"email":"me@x","workspaces":[{"id":"t1","name":"Team","role":"owner"},)"
            R"({"id":"t2","name":"Two","role":""}],"workspace_id":"t2","expires_at":1900000000,)"
            R"("login_pending":false,"login_error":null,"console_url":"https://console.test"})");
  // The token lives in the keyring only: not in the database nor its log.
  for (const char* file : {"router.db", "router.db-wal"}) {
    // The write-ahead log is searched too, since SQLite can keep recent commits there before they
    // reach the main file.
    std::ifstream in(t.dir / file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("eyJhbGciOiJub25lIn0"), std::string::npos) << file;
  }
  // Shows that the account itself did reach the database, so the search above was made after a
  // real write.
  EXPECT_NE(t.stored("orvix_account")->find("me@x"), std::string::npos);
}

// The cloud is asked about the token before anything is kept: a 401 leaves both the secret and the
// account record absent, and the reason reaches the user through `login_error`.
TEST(OrvixEngine, ARefusedTokenStoresNothingAndTheErrorIsShown) {
  CloudEngine t;
  t.api.on("GET", "/api/auth/me", Reply::json(401, "{}"));
  t.start_login();
  t.post_token(token);
  t.login_task().wait_finished_blocking();
  EXPECT_EQ(t.secrets->get("orvix-account"), std::nullopt);
  EXPECT_EQ(t.stored("orvix_account"), std::nullopt);
  OrvixAccountView view = t.view();
  EXPECT_FALSE(view.signed_in);
  EXPECT_FALSE(view.login_pending);
  EXPECT_EQ(view.login_error, "Your Orvix session has expired. Sign in again.");
}

TEST(OrvixEngine, CancellingOrTimingOutTheSignIn) {
  CloudEngine t;
  // No token is posted, so these short limits run out and the task ends by itself.
  t.start_login({100ms, 50ms});
  t.login_task().wait_finished_blocking();
  EXPECT_EQ(t.view().login_error, "Sign-in timed out. Start it again from Halvane.");

  // A new sign-in clears the last error; a cancel stops it and records nothing.
  t.start_login();
  EXPECT_EQ(t.view().login_error, std::nullopt);
  // Taken before the cancel, so the wait below does not depend on what the cancel leaves in the
  // login state.
  auto task = t.login_task();
  t.engine.orvix_login_cancel();
  task.wait_finished_blocking();
  OrvixAccountView view = t.view();
  EXPECT_FALSE(view.login_pending);
  EXPECT_EQ(view.login_error, std::nullopt);
  // A refused connection shows that the cancelled login no longer listens on its port.
  EXPECT_FALSE(LoopbackClient(t.port).connected());
}

TEST(OrvixEngine, ASecondSignInReplacesTheFirst) {
  CloudEngine t;
  t.account("[]");
  t.start_login();
  // Port and task are saved here because the next `start_login` replaces both.
  auto first_port = t.port;
  auto first = t.login_task();
  t.start_login();
  first.wait_finished_blocking();
  EXPECT_FALSE(LoopbackClient(first_port).connected());
  // `post_token` now uses the second login's port and state, so this checks that the replacement
  // works from end to end.
  EXPECT_NE(t.post_token(token).find("Halvane is signed in"), std::string::npos);
  t.login_task().wait_finished_blocking();
  EXPECT_TRUE(t.view().signed_in);
  // The login that was replaced must not leave its own ending behind as an error of the new one.
  EXPECT_EQ(t.view().login_error, std::nullopt);
}

// Starts with a token but no account record. The token is set after the engine has opened, so the
// engine has to look it up when a call needs it.
struct SignedIn : CloudEngine {
  SignedIn() { secrets->set("orvix-account", token); }
  std::vector<OrvixDeploymentView> deployments() {
    auto e = engine;
    return run([e] { return e.orvix_deployments(); });
  }
  // Copies the list while the read guard is held, so the checks run on a snapshot without keeping
  // the lock.
  std::vector<ProviderConfig> configs() {
    auto e = engine;
    return run([e]() -> asio::awaitable<std::vector<ProviderConfig>> {
      auto guard = co_await e.inner().configs.read();
      co_return *guard;
    });
  }
};

// The stored choice "gone" is missing from the fresh, empty team list. The selection falls back to
// null, and with no workspace to ask about the result is an empty list, not an error.
TEST(OrvixEngine, NoWorkspaceMeansNoDeploymentRequest) {
  SignedIn t;
  t.account("[]");
  t.put_text("orvix_account", R"({"email":null,"workspaces":[{"id":"gone","name":"G"}],"workspace_id":"gone"})");
  EXPECT_TRUE(t.deployments().empty());
  // The one request is the account lookup.
  EXPECT_EQ(t.api.requests().size(), 1u);
  EXPECT_EQ(*t.stored("orvix_account"), R"({"email":"me@x","workspaces":[],"workspace_id":null})");
}

TEST(OrvixEngine, DeploymentsKeepLinkedConnectionsInStep) {
  SignedIn t;
  // The space in "t 2" is there to test escaping: the deployment request must carry
  // `teamId=t%202`.
  t.account(R"([{"id":"t1","name":"Team"},{"id":"t 2","name":"Two"}])");
  t.put_text("orvix_account", R"({"workspaces":[],"workspace_id":"t 2"})");
  // Four entries give three views, as the one without an id is skipped. d1 has an https endpoint,
  // d2 a plain http one and d3 none.
  t.api.on("GET", "/api/deployments",
           Reply::json(200, R"({"deployments":[
      {"id":"d1","name":"One","httpsEndpointUrl":"https://d1.example/v1"},
      {"id":"d2","name":"Two","endpointUrl":"http://d2.example/v1"},
      {"name":"no id"},
      {"id":"d3","name":"Three"}]})"));
  // The id doubles as the display name, which these checks do not look at.
  auto linked = [](std::string id, std::string deployment, std::optional<std::string> base) {
    return ProviderConfig(ProviderConfig::Orvix{id, id, deployment, std::move(base), std::nullopt});
  };
  {
    auto e = t.engine;
    run([e, linked]() -> asio::awaitable<void> {
      co_await e.add_provider(linked("orvix-a", "d1", "https://old.example/v1"));
      co_await e.add_provider(linked("orvix-b", "d1", std::nullopt));
      co_await e.add_provider(linked("orvix-c", "d2", "https://d2.example/v1"));
    });
  }
  // The same call that returns the views also brings the base addresses of linked connections up
  // to date.
  auto views = t.deployments();
  // Request 0 is the account lookup, so the deployment list is request 1.
  EXPECT_EQ(t.api.requests().at(1).target, "/api/deployments?teamId=t%202");
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].connection_id, "orvix-a");  // the first linked connection
  EXPECT_EQ(views[1].connection_id, "orvix-c");
  EXPECT_EQ(views[2].connection_id, std::nullopt);
  // d3 has just an id and a name, which shows the defaults: an empty model, status "unknown", an
  // empty allowlist and null for the rest.
  EXPECT_EQ(views[2].to_json().dump(),
            R"({"id":"d3","name":"Three","model":"","served_model":null,"status":"unknown","endpoint_url":null,)"
            R"("region":null,"allowlist":[],"api_key_prefix":null,"created_at":null,"connection_id":null})");

  auto configs = t.configs();
  ASSERT_EQ(configs.size(), 3u);
  // Both connections linked to d1 are updated, not just the one named in the view: orvix-a had an
  // old address and orvix-b had none.
  EXPECT_EQ(std::get<ProviderConfig::Orvix>(configs[0].value).base_url, "https://d1.example/v1");
  EXPECT_EQ(std::get<ProviderConfig::Orvix>(configs[1].value).base_url, "https://d1.example/v1");
  // A plain-http endpoint named by the cloud never receives the key.
  EXPECT_EQ(std::get<ProviderConfig::Orvix>(configs[2].value).base_url, "https://d2.example/v1");
  EXPECT_NE(t.stored("providers")->find("https://d1.example/v1"), std::string::npos);

  // Nothing changed the second time: the list is not stored again.
  t.put_text("providers", "[]");
  t.deployments();
  EXPECT_EQ(*t.stored("providers"), "[]");
}

TEST(OrvixEngine, LinkingADeployment) {
  SignedIn t;
  // Stands in for the deployment's own endpoint, apart from the cloud API, so the requests to each
  // can be checked separately.
  FakeHttpServer endpoint;
  t.account(R"([{"id":"t1","name":"Team"}])");
  t.api.on("GET", "/api/deployments",
           Reply::json(200, R"({"deployments":[{"id":"d1","name":"One","httpsEndpointUrl":")" + endpoint.url() +
                                R"(/v1"},{"id":"d2","name":"Plain","endpointUrl":"http://d2.example/v1"}]})"));
  // Yields the error text, or "no error" when linking succeeds.
  auto link = [&t](std::string id, std::string key) {
    return run_error_of([e = t.engine, id, key] { return e.orvix_link_deployment(id, key); });
  };
  EXPECT_EQ(link("d1", "   "), "Paste the deployment's API key.");
  // White space beyond ASCII counts too: no-break and ideographic spaces.
  EXPECT_EQ(link("d1", "\xC2\xA0\xE3\x80\x80\t"), "Paste the deployment's API key.");
  // Blank keys are turned down before any request goes to the cloud.
  EXPECT_EQ(t.api.requests().size(), 0u);
  EXPECT_EQ(link("nope", "k"), "That deployment is not in the selected workspace.");
  EXPECT_EQ(link("d2", "k"),
            "The deployment's endpoint http://d2.example/v1 is not an https address; Halvane sends its key only over "
            "https.");

  // The key is tried on the endpoint's model list before it is kept; a 401 there means no
  // connection is added.
  endpoint.on("GET", "/v1/models", Reply::json(401, "{}"));
  EXPECT_EQ(link("d1", "bad"),
            "The deployment rejected that API key. Use the key shown when it was created, or rotate it in the "
            "console.");
  EXPECT_TRUE(t.configs().empty());

  // Takes the place of the 401 reply for the same route. An empty model list is enough for the key
  // to be accepted.
  endpoint.on("GET", "/v1/models", Reply::json(200, R"({"data":[]})"));
  // The white space around the key must be gone both in the secret store and in the header sent to
  // the endpoint.
  EXPECT_EQ(link("d1", "  sk-good \n"), "no error");
  auto configs = t.configs();
  ASSERT_EQ(configs.size(), 1u);
  // The connection id is "orvix-" plus the deployment id, and the key is stored under that same
  // id.
  EXPECT_EQ(configs[0], ProviderConfig(ProviderConfig::Orvix{"orvix-d1", "Orvix \xC2\xB7 One", "d1",
                                                             endpoint.url() + "/v1", std::nullopt}));
  EXPECT_EQ(t.secrets->get("orvix-d1"), "sk-good");
  EXPECT_EQ(endpoint.requests().back().header("authorization"), "Bearer sk-good");
}

TEST(OrvixEngine, SelectingAWorkspaceAndSigningOut) {
  SignedIn t;
  t.put_text("orvix_account", R"({"email":"me@x","workspaces":[{"id":"a","name":"A"},{"id":"b","name":"B"}],"workspace_id":"a"})");
  auto select = [&t](std::string id) { return run_error_of([e = t.engine, id] { return e.orvix_select_workspace(id); }); };
  // The id is checked against the workspaces in the stored record, which holds a and b.
  EXPECT_EQ(select("c"), "not one of this account's workspaces");
  EXPECT_EQ(select("b"), "no error");
  EXPECT_EQ(t.view().workspace_id, "b");

  run([e = t.engine] { return e.orvix_logout(); });
  EXPECT_EQ(t.secrets->get("orvix-account"), std::nullopt);
  // Signing out writes an empty record in place of the old one instead of removing the entry.
  EXPECT_EQ(*t.stored("orvix_account"), R"({"email":null,"workspaces":[],"workspace_id":null})");
  EXPECT_FALSE(t.view().signed_in);
}

// Signing out after a sign-in that failed leaves no error in the view.
TEST(OrvixEngine, SigningOutClearsTheLastSignInError) {
  CloudEngine t;
  t.start_login({100ms, 50ms});
  t.login_task().wait_finished_blocking();
  // Asserted first, because without an error to clear the last check would pass for nothing.
  ASSERT_EQ(t.view().login_error, "Sign-in timed out. Start it again from Halvane.");
  run([e = t.engine] { return e.orvix_logout(); });
  EXPECT_EQ(t.view().login_error, std::nullopt);
}

// A keyring that holds the token's write (waiting to be unlocked) holds up
// the sign-in only: commands that need the store go on meanwhile.
class HeldKeyring final : public keychain::SecretStore {
 public:
  std::optional<std::string> get(std::string_view id) override { return inner.get(id); }
  // Blocks the calling thread until `let_go`. `entered` is set before the wait so the test can
  // tell that the write has been reached; once `open` is set, later writes pass straight through.
  void set(std::string_view id, std::string_view value) override {
    {
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
    }
    // Reached after `let_go`, with the mutex already released, so the token is not in `inner`
    // while the write is held.
    inner.set(id, value);
  }
  void remove(std::string_view id) override { inner.remove(id); }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }

  halvane::testing::MemorySecretStore inner;
  std::mutex mutex;
  // Shared by both waits, hence `notify_all`; each waiter checks its own flag.
  std::condition_variable changed;
  // Like `open`, goes from false to true once and stays there under `mutex`, so a wait that begins
  // after the event returns at once.
  bool entered = false;
  bool open = false;
};

TEST(OrvixEngine, NoLockIsHeldWhileTheKeyringStoresTheToken) {
  CloudEngine t;
  t.account(R"([{"id":"t1","name":"Team"}])");
  auto keyring = std::make_shared<HeldKeyring>();
  auto data = t.dir.path();
  auto options = t.options();
  // Reopens the same data directory with the held keyring. It has to come before `start_login`,
  // which copies `t.engine`, and the token then ends up in `keyring->inner` instead of
  // `t.secrets`.
  t.engine = run([data, keyring, options] { return Engine::open(data, std::nullopt, keyring, options); });
  t.start_login();
  t.post_token(token);
  keyring->wait_entered();
  // Would wait for ever if the sign-in held the store across the keyring.
  EXPECT_EQ(run([e = t.engine] { return ops::chats(e); }).size(), 0u);
  // Must come before the wait for the task, which cannot finish while its keyring write is
  // blocked.
  keyring->let_go();
  t.login_task().wait_finished_blocking();
  EXPECT_EQ(keyring->inner.get("orvix-account"), token);
  EXPECT_NE(t.stored("orvix_account")->find("me@x"), std::string::npos);
}

}  // namespace
}  // namespace halvane::engine
