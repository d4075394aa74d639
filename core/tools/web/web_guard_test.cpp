// web_fetch reaches only public addresses: every refused class, in every
// written form, for the first URL and for each redirect hop, with the
// connection pinned to the addresses that were checked.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/tools/web/test_support.hpp"

namespace halvane::web {
namespace {

using testing::FakeHttpServer;
using testing::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(WebGuard, RefusesEveryNonPublicAddressBeforeConnecting) {
  // A page server on loopback that nothing may reach: loopback is not allowed.
  FakeHttpServer server;
  server.on("GET", "/", Reply::text(200, "reached"));
  const std::string port = std::to_string(server.port());
  test::TestResolver names;
  names.add("intranet.test", {"10.0.0.1"});
  names.add("metadata.test", {"169.254.169.254"});
  names.add("v6.test", {"fd00::1"});
  names.add("mapped.test", {"::ffff:192.168.0.1"});
  WebTools web({}, Endpoints{}, test::loopback_options(names, false));
  struct Case {
    std::string url;
    std::string why;  // after "refused to fetch <normal url>: "
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/", "127.0.0.1 is a loopback address"},
      {"http://[::1]:" + port + "/", "::1 is a loopback address"},
      {"http://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1 is a loopback address"},
      {"http://[::127.0.0.1]/", "::127.0.0.1 is a loopback address"},
      {"http://0x7f.1:" + port + "/", "127.0.0.1 is a loopback address"},
      {"http://2130706433:" + port + "/", "127.0.0.1 is a loopback address"},
      {"http://017700000001/", "127.0.0.1 is a loopback address"},
      {"http://127.1/", "127.0.0.1 is a loopback address"},
      {"http://10.0.0.1/", "10.0.0.1 is a private network address"},
      {"http://172.16.5.4/", "172.16.5.4 is a private network address"},
      {"https://192.168.1.1/", "192.168.1.1 is a private network address"},
      {"http://[fc00::1]/", "fc00::1 is a private network address"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254 is a link-local address"},
      {"http://[fe80::1]/", "fe80::1 is a link-local address"},
      {"http://100.64.0.1/", "100.64.0.1 is a carrier-grade NAT address"},
      {"http://224.0.0.251/", "224.0.0.251 is a multicast address"},
      {"http://[ff02::1]/", "ff02::1 is a multicast address"},
      {"http://255.255.255.255/", "255.255.255.255 is a broadcast address"},
      {"http://0.0.0.0:" + port + "/", "0.0.0.0 is an unspecified address"},
      {"http://0/", "0.0.0.0 is an unspecified address"},
      {"http://[::]/", ":: is an unspecified address"},
      {"http://[::ffff:10.0.0.1]/", "::ffff:10.0.0.1 is a private network address"},
      {"http://intranet.test/wiki", "intranet.test resolves to 10.0.0.1, a private network address"},
      {"http://metadata.test/", "metadata.test resolves to 169.254.169.254, a link-local address"},
      {"http://v6.test/", "v6.test resolves to fd00::1, a private network address"},
      {"http://mapped.test/", "mapped.test resolves to ::ffff:192.168.0.1, a private network address"},
  };
  for (const auto& c : cases) {
    auto result = test::fetch(web, c.url);
    EXPECT_TRUE(result.is_error) << c.url;
    EXPECT_THAT(result.text, StartsWith("refused to fetch ")) << c.url;
    EXPECT_THAT(result.text, HasSubstr(": " + c.why)) << c.url;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(WebGuard, NamesFromTheSystemResolverAreCheckedToo) {
  // "localhost" comes from /etc/hosts: no query leaves the machine.
  FakeHttpServer server;
  Options options;  // the system's resolver, nothing allowed
  WebTools web({}, Endpoints{}, options);
  auto result = test::fetch(web, "http://localhost:" + std::to_string(server.port()) + "/");
  EXPECT_TRUE(result.is_error);
  EXPECT_THAT(result.text, HasSubstr(": localhost resolves to "));
  EXPECT_THAT(result.text, HasSubstr("a loopback address"));
  EXPECT_TRUE(server.requests().empty());
}

TEST(WebGuard, ChecksEveryRedirectHop) {
  FakeHttpServer server;
  test::TestResolver names;
  names.add("intranet.test", {"10.0.0.1"});
  server.on("GET", "/to-metadata", Reply::redirect(302, "http://169.254.169.254/latest/meta-data/"));
  server.on("GET", "/to-name", Reply::redirect(301, "http://intranet.test/"));
  server.on("GET", "/to-mapped", Reply::redirect(307, "http://[::ffff:127.0.0.1]:1/"));
  server.on("GET", "/to-ftp", Reply::redirect(302, "ftp://files.example/x"));
  server.on("GET", "/to-file", Reply::redirect(302, "file:///etc/passwd"));
  WebTools web({}, Endpoints{}, test::loopback_options(names));
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/to-metadata", "refused to fetch http://169.254.169.254/latest/meta-data/: 169.254.169.254 is a link-local address"},
      {"/to-name", "refused to fetch http://intranet.test/: intranet.test resolves to 10.0.0.1, a private network address"},
      {"/to-mapped", "refused to fetch http://[::ffff:127.0.0.1]:1/: ::ffff:127.0.0.1 is a loopback address"},
      {"/to-ftp", "error sending request for url (ftp://files.example/x): only http(s) URLs can be fetched"},
      {"/to-file", "error sending request for url (file:///etc/passwd): only http(s) URLs can be fetched"},
  };
  for (const auto& c : cases) {
    auto result = test::fetch(web, server.url() + c.path);
    EXPECT_TRUE(result.is_error) << c.path;
    EXPECT_EQ(result.text, c.text) << c.path;
  }
  EXPECT_EQ(server.requests().size(), cases.size());  // only the first hops arrived
}

TEST(WebGuard, PinsTheCheckedAddressAndChecksAgainOnEachHop) {
  // "pages.test" exists only in the test resolver: that the request arrives
  // at all shows the connection used the checked address, not DNS.
  FakeHttpServer server;
  const std::string port = std::to_string(server.port());
  server.on("GET", "/page", Reply::text(200, "<p>" + std::string(450, 'p'), "text/html"));
  server.on("GET", "/again", Reply::redirect(302, "http://rebind.test:" + port + "/page"));
  test::TestResolver names;
  names.add("pages.test", {"127.0.0.1"});
  // The first answer passes, the second would lead into the private network.
  names.add("rebind.test", {"127.0.0.1", "10.0.0.7"});
  WebTools web({}, Endpoints{}, test::loopback_options(names));

  auto pinned = test::fetch(web, "http://pages.test:" + port + "/page");
  ASSERT_FALSE(pinned.is_error) << pinned.text;
  EXPECT_EQ(pinned.text, "URL: http://pages.test:" + port + "/page\n\n" + std::string(450, 'p'));
  EXPECT_EQ(server.requests().at(0).header("host"), "pages.test:" + port);

  auto rebound = test::fetch(web, "http://rebind.test:" + port + "/again");
  EXPECT_TRUE(rebound.is_error);
  EXPECT_EQ(rebound.text, "refused to fetch http://rebind.test:" + port +
                              "/page: rebind.test resolves to 10.0.0.7, a private network address");
  EXPECT_EQ(names.lookups("rebind.test"), 2);
}

TEST(WebGuard, UnknownNamesFailAsSendingErrors) {
  test::TestResolver names;
  WebTools web({}, Endpoints{}, test::loopback_options(names));
  auto result = test::fetch(web, "https://nowhere.test/x?token=1");
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.text, "error sending request for url (https://nowhere.test/x?token=1): unknown host nowhere.test");
}

TEST(WebGuard, OnlyLowerCaseHttpSchemesAreFetched) {
  FakeHttpServer server;
  WebTools web({}, Endpoints{}, test::loopback_options());
  const std::string rest = "://127.0.0.1:" + std::to_string(server.port()) + "/";
  for (const std::string& url : std::vector<std::string>{"ftp" + rest, "HTTP" + rest, " http" + rest, "Https" + rest, "file:///etc/hosts"}) {
    auto result = test::fetch(web, url);
    EXPECT_TRUE(result.is_error) << url;
    EXPECT_EQ(result.text, "only http(s) URLs can be fetched") << url;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(WebGuard, TheTransferItselfRefusesAddressesItIsNotAllowed) {
  // The last line of defence, under the resolver's check: whatever address
  // libcurl is about to connect to is judged again.
  FakeHttpServer server;
  server.on("GET", "/", Reply::text(200, "reached"));
  runtime::HttpRequest request = runtime::HttpRequest::get(server.url() + "/");
  int judged = 0;
  request.allow_address = [&judged](const sockaddr&) {
    ++judged;
    return false;
  };
  auto error = testing::run([&]() -> asio::awaitable<std::string> {
    try {
      co_await runtime::HttpClient().send(std::move(request));
    } catch (const std::exception& e) {
      co_return error_text(e);
    }
    co_return "";
  });
  EXPECT_THAT(error, HasSubstr("Couldn't connect to server"));
  EXPECT_GE(judged, 1);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace halvane::web
