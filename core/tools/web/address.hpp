#pragma once
// What web_fetch may reach. Models choose the URLs it opens, and a page can
// redirect anywhere, so every address a fetch connects to must belong to the
// public internet: never this machine, the local network or special ranges.
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace halvane::web {

enum class AddressClass {
  public_,
  loopback,      // 127/8, ::1
  private_,      // 10/8, 172.16/12, 192.168/16, fc00::/7, fec0::/10
  link_local,    // 169.254/16, fe80::/10
  shared,        // 100.64/10, carrier-grade NAT
  multicast,     // 224/4, ff00::/8
  broadcast,     // 255.255.255.255
  unspecified,   // 0/8, ::
  reserved,      // 240/4
};

// IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) addresses are
// judged by the IPv4 address they carry.
AddressClass classify(const asio::ip::address& address);

// "a loopback address", "a private address", ...
std::string_view describe(AddressClass c);

// A URL taken apart by libcurl's own parser, so that what is checked is what
// libcurl will connect to ("http://0x7f.1/" has the host "127.0.0.1").
struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 literal without its brackets
  int port = 0;        // the scheme's default when none is written
  std::string text;    // the whole URL in its normal form
  bool has_userinfo = false;
};

// Nothing when the text is not a URL libcurl can read.
std::optional<Url> parse_url(std::string_view text);
// A reference (absolute or relative, as in a Location header) read against
// the URL it came from.
std::optional<Url> resolve_reference(const Url& base, std::string_view reference);

// The host as an address when it is one.
std::optional<asio::ip::address> literal_address(const Url& url);

// A base address with every trailing "/" removed, ready for a path.
std::string without_trailing_slashes(std::string_view url);

// The URL without user name and password, for texts models and users see.
std::string without_userinfo(std::string_view url);

}  // namespace halvane::web
