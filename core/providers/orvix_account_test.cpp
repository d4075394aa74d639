/*
 * Checks the account records, the choice of addresses and the HTTP client against exact values and
 * error texts. The client tests talk to a FakeHttpServer on this machine, whose plain http address
 * passes the credential check, and drive the coroutines to their end with run or, where a failure
 * is expected, run_error_of. Requests recorded by the server show what was really sent, or that
 * nothing was.
 */
#include "providers/orvix_account.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/env_var.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/provider_chat.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace halvane::providers::orvix_account {
namespace {

using testing::FakeHttpServer;
using testing::Reply;
using testing::run;

using testing::EnvVar;
using testing::run_error_of;

TEST(OrvixAccount, EnvironmentAddresses) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // The default is compared through the macro, so a build that sets another address still passes.
  // A nullopt value stands for an unset variable, which must act like a blank one.
  const Case cases[] = {
      {"http://127.0.0.1:9///", "http://127.0.0.1:9"},
      {"   ", HALVANE_ORVIX_API_URL},
      {std::nullopt, HALVANE_ORVIX_API_URL},
      {"", HALVANE_ORVIX_API_URL},
      {"http://x/ ", "http://x/ "},  // untrimmed: a "/" before a space stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Set anew for each case; api_url reads the environment on every call, so no client or cached
    // value is involved.
    EnvVar env("ORVIX_API_URL", c.value);
    EXPECT_EQ(api_url(), c.expected);
  }
  EnvVar console("ORVIX_CONSOLE_URL", "https://console.test//");
  EXPECT_EQ(console_url(), "https://console.test");
}

TEST(OrvixAccount, CredentialsGoOnlyOverHttpsOrToThisMachine) {
  EXPECT_TRUE(may_carry_credentials("https://api.orvix.cloud"));
  EXPECT_TRUE(may_carry_credentials("HTTPS://api.orvix.cloud"));
  EXPECT_TRUE(may_carry_credentials("http://127.0.0.1:8080"));
  EXPECT_TRUE(may_carry_credentials("http://localhost:1"));
  EXPECT_FALSE(may_carry_credentials("http://api.orvix.cloud"));
  // A host that merely begins with "localhost" is not this machine, so the whole host name has to
  // be compared.
  EXPECT_FALSE(may_carry_credentials("http://localhost.example.com"));
  // A loopback host is not enough by itself: with a scheme other than http or https the answer is
  // no.
  EXPECT_FALSE(may_carry_credentials("ftp://127.0.0.1"));
}

TEST(OrvixAccount, DeploymentFromTheCloudsJson) {
  auto only_id = Deployment::from_json(nlohmann::json::parse(R"({"id":"d1"})"));
  ASSERT_TRUE(only_id);
  // The fields are given by position, so a member added or moved in Deployment shifts the values
  // in these expectations.
  EXPECT_EQ(*only_id, (Deployment{"d1", "Deployment", "", std::nullopt, "unknown", std::nullopt, std::nullopt, {},
                                  std::nullopt, std::nullopt}));

  // Covers the fallbacks in one entry: the empty name becomes "Deployment", hfModelId fills both
  // model fields, the https endpoint wins over the plain one, the empty region stays "", and the
  // number 3 drops out of the allowlist.
  auto full = Deployment::from_json(nlohmann::json::parse(R"({
      "id":"d2","name":"","hfModelId":"org/m","status":"running","httpsEndpointUrl":"https://e/v1",
      "endpointUrl":"http://e","infra":{"region":""},"allowlist":["a","",3,"b"],"apiKeyPrefix":"sk-ab",
      "createdAt":1700000000123,"extra":true})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Deployment{"d2", "Deployment", "org/m", "org/m", "running", "https://e/v1", "", {"a", "", "b"},
                               "sk-ab", 1700000000123}));

  // Here the entry's own model names win, the empty endpointUrl counts as absent, and the
  // fractional createdAt is no integer and gives none.
  auto fallback = Deployment::from_json(
      nlohmann::json::parse(R"({"id":"d3","model":"m","servedModel":"s","endpointUrl":"","createdAt":1.5})"));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->model, "m");
  EXPECT_EQ(fallback->served_model, "s");
  EXPECT_EQ(fallback->endpoint_url, std::nullopt);
  EXPECT_EQ(fallback->created_at, std::nullopt);

  // An empty id, a numeric id, no id, and a value that is not an object are each refused.
  for (const char* refused : {R"({"id":""})", R"({"id":7})", R"({})", R"([])"})
    EXPECT_FALSE(Deployment::from_json(nlohmann::json::parse(refused))) << refused;

  nlohmann::ordered_json view;
  full->write_fields(view);
  // Comparing the dumped text also pins the order of the keys, which a comparison of JSON values
  // need not show.
  EXPECT_EQ(view.dump(),
            R"({"id":"d2","name":"Deployment","model":"org/m","served_model":"org/m","status":"running",)"
            R"("endpoint_url":"https://e/v1","region":"","allowlist":["a","","b"],"api_key_prefix":"sk-ab",)"
            R"("created_at":1700000000123})");
}

TEST(OrvixAccount, AccountRecord) {
  AccountInfo account{"me@x", {{"t1", "Team", "owner"}, {"t2", "Other", ""}}, "t2"};
  EXPECT_EQ(account.serialize(),
            R"({"email":"me@x","workspaces":[{"id":"t1","name":"Team","role":"owner"},)"
            R"({"id":"t2","name":"Other","role":""}],"workspace_id":"t2"})");
  EXPECT_EQ(AccountInfo::deserialize(account.serialize()), account);
  // An unknown key is ignored, and a missing role reads as "".
  EXPECT_EQ(AccountInfo::deserialize(R"({"workspaces":[{"id":"a","name":"b"}],"x":1})"),
            (AccountInfo{std::nullopt, {{"a", "b", ""}}, std::nullopt}));
  // Gives "" when nothing is thrown, so an unexpected success shows up as a plain mismatch of
  // texts.
  auto failure = [](std::string_view text) {
    try {
      AccountInfo::deserialize(text);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // Column 14 is the closing brace, the point where the field is known to be missing. In the list
  // case below, column 16 is the 5 itself, not the start of the record.
  EXPECT_EQ(failure(R"({"email":null})"), "missing field `workspaces` at line 1 column 14");
  EXPECT_EQ(failure("5"), "invalid type: integer `5`, expected struct AccountInfo at line 1 column 1");
  EXPECT_EQ(failure(R"({"workspaces":[5]})"), "invalid type: integer `5`, expected struct Workspace at line 1 column 16");

  const std::vector<Workspace> workspaces{{"a", "", ""}, {"b", "", ""}};
  EXPECT_EQ(choose_workspace("b", workspaces), "b");
  EXPECT_EQ(choose_workspace("gone", workspaces), "a");
  EXPECT_EQ(choose_workspace(std::nullopt, workspaces), "a");
  // With no workspaces even a remembered id is given up.
  EXPECT_EQ(choose_workspace("a", {}), std::nullopt);
}

TEST(OrvixClient, ReadsTheAccountWithTheSessionAsBearer) {
  FakeHttpServer cloud;
  // The teams mix good and bad entries: the numeric id and the bare 5 are skipped, while "t2" and
  // the empty id are kept with the default name. The top-level email is there to show that it is
  // not used.
  cloud.on("GET", "/base/api/auth/me",
           Reply::json(200, R"({"email":"top@x","user":{"email":"me@x"},"teams":[
               {"id":"t1","name":"Team","role":"owner"},{"id":7,"name":"skipped"},{"id":"t2"},{"id":""},5]})"));
  // Must be set before the client is built, since the constructor reads it. The trailing "/" goes
  // but the "/base" path stays in front of each request.
  EnvVar env("ORVIX_API_URL", cloud.url() + "/base/");
  Client client("tok.en");
  EXPECT_EQ(client.base_url(), cloud.url() + "/base");
  auto me = run([&client] { return client.me(); });
  EXPECT_EQ(me.email, "me@x");
  EXPECT_EQ(me.workspaces, (std::vector<Workspace>{{"t1", "Team", "owner"}, {"t2", "Workspace", ""}, {"", "Workspace", ""}}));

  auto seen = cloud.requests();
  // Stops the test here if nothing was sent, as the lines below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok.en");
  // The version is spelled out, so this line has to change together with halvane::version.
  EXPECT_EQ(seen[0].header("user-agent"), "Halvane/0.1.1");
}

TEST(OrvixClient, OnlyUserEmailCounts) {
  FakeHttpServer cloud;
  // Both members have the wrong type, a string for "user" and an object for "teams"; the result is
  // an empty account, not an error.
  cloud.on("GET", "/api/auth/me", Reply::json(200, R"({"email":"top@x","user":"me@x","teams":{}})"));
  Client client(cloud.url(), "t");
  auto me = run([&client] { return client.me(); });
  EXPECT_EQ(me.email, std::nullopt);
  EXPECT_TRUE(me.workspaces.empty());
}

TEST(OrvixClient, ListsDeploymentsOfAnEncodedWorkspace) {
  FakeHttpServer cloud;
  cloud.on("GET", "/api/deployments",
           Reply::json(200, R"({"deployments":[{"id":"d1","name":"One"},{"name":"no id"},{"id":"d2"}]})"));
  Client client(cloud.url(), "t");
  auto list = run([&client] { return client.deployments("my team/x"); });
  // The entry without an id is left out, so three entries give two deployments, still in the order
  // of the answer.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "d1");
  EXPECT_EQ(list[0].name, "One");
  EXPECT_EQ(list[1].id, "d2");
  // The space and the slash arrive encoded, so the id stays one query value.
  EXPECT_EQ(cloud.requests().at(0).target, "/api/deployments?teamId=my%20team%2Fx");

  FakeHttpServer empty;
  // A string in place of the list reads as an empty list.
  empty.on("GET", "/api/deployments", Reply::json(200, R"({"deployments":"none"})"));
  Client other(empty.url(), "t");
  EXPECT_TRUE(run([&other] { return other.deployments("t"); }).empty());
}

TEST(OrvixClient, ErrorTexts) {
  FakeHttpServer cloud;
  const std::string base = cloud.url();
  struct Case {
    Reply reply;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({Reply::json(401, R"({"message":"nope"})"), "Your Orvix session has expired. Sign in again."});
  // The numeric "message" is passed over in favour of "error".
  cases.push_back({Reply::json(500, R"({"message":5,"error":"boom"})"), "Orvix: boom (HTTP 500 Internal Server Error)"});
  // The page is not JSON, so the error falls back to the general text and keeps the status.
  cases.push_back({Reply::text(500, "<html>oops</html>", "text/html"),
                   "Orvix: request failed (HTTP 500 Internal Server Error)"});
  cases.push_back({Reply::json(404, "{}"), "Orvix: request failed (HTTP 404 Not Found)"});
  cases.push_back({Reply::json(418, R"({"message":"tea"})"), "Orvix: tea (HTTP 418 I'm a teapot)"});
  // A captive portal's page with status 200 is no account.
  cases.push_back({Reply::text(200, "<html>login to wifi</html>", "text/html"),
                   "Orvix: the answer could not be read (HTTP 200 OK)"});
  // The array is valid JSON and passes Client::get; it is me() that refuses it, hence the
  // different text.
  cases.push_back({Reply::json(200, "[1]"), "Orvix: the account answer could not be read"});
  // The redirect is not followed: its 302 is reported like any other failed status.
  cases.push_back({Reply::redirect(302, "http://127.0.0.1:9/elsewhere"),
                   "Orvix: request failed (HTTP 302 Found)"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The same route gets a new reply for each case. The reply is moved out of the table, which is
    // why `c` is not const.
    cloud.on("GET", "/api/auth/me", std::move(c.reply));
    Client client(base, "t");
    EXPECT_EQ(run_error_of([&client] { return client.me(); }), c.expected);
  }
  for (const auto& seen : cloud.requests()) EXPECT_EQ(seen.path, "/api/auth/me");
}

TEST(OrvixClient, RefusesToSendTheSessionWhereItDoesNotBelong) {
  {
    FakeHttpServer cloud;
    const std::string base = cloud.url();
    // The address is taken before the server stops, so the client connects to a port where nothing
    // answers.
    cloud.stop();
    Client client(base, "t");
    // Only the start is compared, because the rest is the text of the underlying connection error.
    EXPECT_TRUE(run_error_of([&client] { return client.me(); }).starts_with("couldn't reach " + base + ": "));
  }
  {
    // Needs no server, since the address is refused before a connection is tried.
    Client client("http://orvix.example", "t");
    EXPECT_EQ(run_error_of([&client] { return client.me(); }),
              "refusing to send the Orvix session to http://orvix.example: only https addresses are used");
  }
  {
    FakeHttpServer cloud;
    Client client(cloud.url(), "bad\r\ntoken");
    EXPECT_EQ(run_error_of([&client] { return client.me(); }),
              "the stored Orvix session is not a valid token; sign in again");
    // The token check comes before sending, so the server has seen no request at all.
    EXPECT_TRUE(cloud.requests().empty());
  }
}

}  // namespace
}  // namespace halvane::providers::orvix_account
