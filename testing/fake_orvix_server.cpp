// halvane-fake-orvix: the Orvix cloud on a loopback port, for driving the
// browser sign-in from outside (the web UI's end-to-end tests). Point the
// application at it with ORVIX_API_URL and ORVIX_CONSOLE_URL. It serves:
//
//   GET /desktop-login?port=P&state=S&client=C
//       the console's sign-in page: a form that posts "state" and the session
//       token ("Allow") or "error" ("Cancel") to http://127.0.0.1:P/callback,
//       as the real console makes the browser do
//   GET /api/auth/me                  the account, for the session it issued
//   GET /api/deployments?teamId=ID    the deployments of one workspace
//   GET /d/<id>/v1/models             a running deployment's endpoint, which
//                                     takes only that deployment's key
//
// The account is ada@example.org with the workspaces "Research" (team-1, one
// running and one starting deployment) and "Studio" (team-2, none). The
// running deployment's key is "sk-dep1-secret".
//
//   halvane-fake-orvix
//
// The first line of output is the base address; it serves until its standard
// input closes.
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_http_server.hpp"
#include "testing/fake_openai.hpp"
#include "util/base64.hpp"

using namespace halvane::testing;
using nlohmann::json;

namespace {

constexpr std::string_view email = "ada@example.org";
constexpr std::string_view deployment_key = "sk-dep1-secret";

// A JSON Web Token the way the cloud issues one; only "exp" matters to the
// application, which never checks the signature.
std::string session_token() {
  const std::string header = halvane::base64::encode_url(R"({"alg":"HS256","typ":"JWT"})");
  const std::string claims = halvane::base64::encode_url(R"({"sub":"ada","exp":4102444800})");
  return header + "." + claims + ".c2lnbmF0dXJl";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string url_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first value of `key` in the request's query.
std::optional<std::string> query_value(const RecordedRequest& req, std::string_view key) {
  std::size_t q = req.target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(req.target).substr(q + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (url_decode(pair.substr(0, eq)) == key)
      return eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Reply message(int status, std::string_view text) { return Reply::json(status, json{{"message", text}}.dump()); }

Reply login_page(const RecordedRequest& req, const std::string& token) {
  std::optional<std::string> port = query_value(req, "port");
  std::optional<std::string> state = query_value(req, "state");
  std::string client = query_value(req, "client").value_or("");
  bool port_ok = port && !port->empty() && port->size() <= 5 && port->find_first_not_of("0123456789") == std::string::npos &&
                 std::stoi(*port) > 0 && std::stoi(*port) <= 65535;
  if (!port_ok || !state || state->empty() || client.empty())
    return Reply::text(400, "<!doctype html><title>Orvix</title><p>This sign-in link is incomplete.</p>",
                       "text/html; charset=utf-8");
  std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Sign in to Orvix</title></head><body>\n"
                     "<h1>Sign in to Orvix</h1>\n<p>" +
                     html_escape(client) + " wants to use the Orvix account " + std::string(email) +
                     ".</p>\n<form method=\"post\" action=\"http://127.0.0.1:" + *port +
                     "/callback\">\n<input type=\"hidden\" name=\"state\" value=\"" + html_escape(*state) +
                     "\">\n<button name=\"token\" value=\"" + token +
                     "\">Allow</button>\n<button name=\"error\" value=\"access_denied\">Cancel</button>\n"
                     "</form>\n</body></html>\n";
  return Reply::text(200, std::move(page), "text/html; charset=utf-8");
}

json deployments_of(const std::string& team, const std::string& base) {
  if (team == "team-1")
    return json::array({
        {{"id", "dep-1"},
         {"name", "Llama 70B"},
         {"model", "meta-llama/Llama-3.3-70B-Instruct"},
         {"status", "running"},
         {"httpsEndpointUrl", base + "/d/dep-1/v1"},
         {"infra", {{"region", "eu-west"}}},
         {"allowlist", json::array()},
         {"apiKeyPrefix", "sk-dep1"},
         {"createdAt", 1760000000000}},
        {{"id", "dep-2"}, {"name", "Qwen coder"}, {"model", "Qwen/Qwen2.5-Coder-32B"}, {"status", "provisioning"}},
    });
  return json::array();
}

}  // namespace

int main(int argc, char**) {
  if (argc != 1) {
    std::cerr << "usage: halvane-fake-orvix\n";
    return 2;
  }
  const std::string token = session_token();
  FakeHttpServer server;
  const std::string base = server.url();
  auto signed_in = [token](const RecordedRequest& req) { return req.header("authorization") == "Bearer " + token; };

  server.on("GET", "/desktop-login", [token](const RecordedRequest& req) { return login_page(req, token); });
  server.on("GET", "/api/auth/me", [signed_in](const RecordedRequest& req) {
    if (!signed_in(req)) return message(401, "Not signed in");
    json me = {{"user", {{"id", "u-ada"}, {"email", email}}},
               {"teams", json::array({{{"id", "team-1"}, {"name", "Research"}, {"role", "owner"}},
                                      {{"id", "team-2"}, {"name", "Studio"}, {"role", "member"}}})}};
    return Reply::json(200, me.dump());
  });
  server.on("GET", "/api/deployments", [signed_in, base](const RecordedRequest& req) {
    if (!signed_in(req)) return message(401, "Not signed in");
    std::string team = query_value(req, "teamId").value_or("");
    if (team != "team-1" && team != "team-2") return message(404, "No such team");
    return Reply::json(200, json{{"deployments", deployments_of(team, base)}}.dump());
  });
  const Reply models = openai::model_list({"llama-3.3-70b"});
  server.on("GET", "/d/dep-1/v1/models", [models](const RecordedRequest& req) {
    if (req.header("authorization") != "Bearer " + std::string(deployment_key))
      return Reply::json(401, R"({"error":{"message":"invalid API key"}})");
    return models;
  });

  std::cout << base << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  return 0;
}
