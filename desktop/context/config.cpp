#include "desktop/context/config.hpp"

#include <charconv>

#include "desktop/shell/identity.hpp"
#include "util/error.hpp"
#include "util/version.hpp"

namespace halvane::context {

namespace {

int number(const std::string& text, std::size_t& at, const std::string& whole) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  std::size_t used = static_cast<std::size_t>(end - (text.data() + at));
  // Leading zeros are not allowed in a semantic version.
  if (ec != std::errc() || used == 0 || (used > 1 && text[at] == '0') || value < 0)
    throw Error("not a semantic version: " + whole);
  at += used;
  return value;
}

}  // namespace

std::string Version::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

Version parse_version(const std::string& text) {
  std::size_t at = 0;
  Version v;
  v.major = number(text, at, text);
  if (at >= text.size() || text[at++] != '.') throw Error("not a semantic version: " + text);
  v.minor = number(text, at, text);
  if (at >= text.size() || text[at++] != '.') throw Error("not a semantic version: " + text);
  v.patch = number(text, at, text);
  if (at != text.size()) throw Error("not a semantic version: " + text);
  return v;
}

Url parse_url(const std::string& text) {
  Url u;
  auto colon = text.find("://");
  if (colon == std::string::npos || colon == 0) throw Error("not a URL: " + text);
  u.scheme = text.substr(0, colon);
  std::string rest = text.substr(colon + 3);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto port = authority.rfind(':');
  if (port != std::string::npos) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(authority.data() + port + 1, authority.data() + authority.size(), value);
    if (ec != std::errc() || end != authority.data() + authority.size() || value > 65535)
      throw Error("not a URL: " + text);
    u.port = static_cast<std::uint16_t>(value);
    authority.resize(port);
  }
  if (authority.empty()) throw Error("not a URL: " + text);
  u.host = authority;
  return u;
}

Config app_config() {
  Config c;
  c.identity.product_name = "Halvane";
  c.identity.main_binary_name = "halvane";
  c.identity.version = parse_version(std::string(halvane::version));
  c.identity.identifier = std::string(shell::application_id);

  Window w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Halvane";
  w.width = 1280;
  w.height = 820;
  w.min_width = 760;
  w.min_height = 520;
  c.windows.push_back(w);

  c.security.csp = std::string(
                       "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                       "connect-src 'self' ipc: ") +
                   ipc_origin;

  c.build.dev_url = parse_url("http://localhost:1420/");
  c.build.frontend_dist = "../dist";

  c.bundle.targets = "all";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
  c.bundle.license = "Apache-2.0";

  // The one place the update server's address and the release signing key
  // are set: the updater takes both from here. The key is the public half,
  // as a minisign public-key file in Base64; its secret half is not kept in
  // the repository.
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = {"https://download.halvane.dev/halvane/latest.json"};
  updater["pubkey"] =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUE1ODAyRjI3MjM2NEU3NQpSV1IxVGpaeThnSlk2bzIvdE8ra3Y1a3lH"
      "OGdkQ0ZSb3hNWDE3b3NTck0zaTgrSTdOdlJqUWdSRQo=";
  updater["windows"] = {{"installMode", "passive"}};
  c.plugins = nlohmann::ordered_json::object();
  c.plugins["updater"] = updater;
  return c;
}

Package package_info() {
  Package p;
  p.name = "Halvane";
  p.version = parse_version(std::string(halvane::version));
  p.authors = "";
  p.description = "Halvane desktop app";
  p.crate_name = "halvane";
  return p;
}

}  // namespace halvane::context
