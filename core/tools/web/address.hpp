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
  reserved,      // 240/4, 192.0.0/24, 192.88.99/24, 2001::/23, 100::/64, 5f00::/16
  documentation, // 192.0.2/24, 198.51.100/24, 203.0.113/24, 2001:db8::/32, 3fff::/20
  benchmarking,  // 198.18/15, 2001:2::/48
};

// IPv6 forms that carry an IPv4 address (mapped, compatible, SIIT, NAT64,
// 6to4, Teredo) are judged by the IPv4 address they carry.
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

// The host as resolvers read it: trailing dots dropped, and a host with
// other than ASCII folded by NFKC with case folding, the ideographic full
// stops read as ".", as IDNA mapping does ("１２７。０。０。１" is
// "127.0.0.1").
std::string folded_host(std::string_view host);

// The address a host written in look-alike characters or with a trailing
// dot stands for ("127.0.0.1.", "⑫⑦.0.0.1"), read the way libcurl reads
// numbers ("0x7f.1"); nothing when it names no address.
std::optional<asio::ip::address> folded_address(std::string_view host);

// A plain name: only ASCII letters, digits, "-" and "." (an international
// name in its ASCII form), at most one trailing dot, and no address in any
// written form.
bool plain_name(std::string_view host);

// A base address with every trailing "/" removed, ready for a path.
std::string without_trailing_slashes(std::string_view url);

// The URL without user name and password, for texts models and users see.
std::string without_userinfo(std::string_view url);

}  // namespace halvane::web
