/*
 * Sorts IP addresses into classes, takes URLs apart through libcurl and finds hosts that are an
 * address in another spelling. classify splits by family, and IPv6 forms with an embedded IPv4
 * address go through the IPv4 rules. parse_url and resolve_reference both end in read, which
 * builds the Url. folded_address sends the normalised host through parse_url to get libcurl's
 * reading of numbers, and plain_name accepts a host only when that finds no address. Input that
 * cannot be read gives an empty optional.
 */
#include "tools/web/address.hpp"

#include <curl/curl.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "util/text.hpp"

namespace halvane::web {
namespace {

// The special-purpose blocks that are not globally reachable (IANA's IPv4
// and IPv6 special-purpose address registries), besides the plain classes.
AddressClass classify_v4(const asio::ip::address_v4& a) {
  // The bytes are in network order, so b[0] is the first number as written.
  const auto b = a.to_bytes();
  if (b[0] == 0) return AddressClass::unspecified;
  if (b[0] == 127) return AddressClass::loopback;
  // The mask keeps the upper half of the second byte: 31 & 0xF0 is 16 and so private, 32 & 0xF0 is
  // 32 and not.
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168))
    return AddressClass::private_;
  if (b[0] == 169 && b[1] == 254) return AddressClass::link_local;
  // The top two bits decide: 127 & 0xC0 is 64 and inside the block, 128 & 0xC0 is 128 and outside.
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return AddressClass::shared;
  if (a == asio::ip::address_v4::broadcast()) return AddressClass::broadcast;
  if ((b[0] & 0xF0) == 224) return AddressClass::multicast;
  if ((b[0] & 0xF0) == 240) return AddressClass::reserved;
  if ((b[0] == 192 && b[1] == 0 && b[2] == 2) || (b[0] == 198 && b[1] == 51 && b[2] == 100) ||
      (b[0] == 203 && b[1] == 0 && b[2] == 113))
    return AddressClass::documentation;
  // Clearing the lowest bit accepts 18 and 19 but not 20.
  if (b[0] == 198 && (b[1] & 0xFE) == 18) return AddressClass::benchmarking;
  // IETF protocol assignments, and the retired 6to4 relay anycast block.
  if ((b[0] == 192 && b[1] == 0 && b[2] == 0) || (b[0] == 192 && b[1] == 88 && b[2] == 99))
    return AddressClass::reserved;
  return AddressClass::public_;
}

// The IPv4 address in four bytes from `at`, each XOR `flip`.
asio::ip::address_v4 v4_at(const asio::ip::address_v6::bytes_type& b, int at, std::uint8_t flip = 0) {
  asio::ip::address_v4::bytes_type v4;
  // A flip of 0xFF undoes the inversion of a Teredo client: 80 FF FF FE becomes 127.0.0.1. The
  // caller keeps at + 3 within the 16 bytes.
  for (int i = 0; i < 4; ++i) v4[i] = static_cast<unsigned char>(b[at + i] ^ flip);
  return asio::ip::address_v4(v4);
}

// The range is half open: the byte at index to is not looked at.
bool zero(const asio::ip::address_v6::bytes_type& b, int from, int to) {
  for (int i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

// The worse of two classes: the first that is not public.
AddressClass worse(AddressClass a, AddressClass b) { return a != AddressClass::public_ ? a : b; }

// The order of the tests matters, because narrow blocks lie inside wider ones and the first match
// decides. What no test claims is public.
AddressClass classify_v6(const asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  // Forms that carry an IPv4 address are judged by it, since the packets end
  // there: mapped (::ffff:a.b.c.d), compatible (::a.b.c.d), SIIT-translated
  // (::ffff:0:a.b.c.d), NAT64 (64:ff9b::a.b.c.d), 6to4 (2002:AABB:CCDD::)
  // and Teredo (2001:0::, its server and its client, the latter inverted).
  if (zero(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF) return classify_v4(v4_at(b, 12));
  if (zero(b, 0, 12)) {
    if (a.is_unspecified()) return AddressClass::unspecified;
    if (a.is_loopback()) return AddressClass::loopback;
    return classify_v4(v4_at(b, 12));
  }
  if (zero(b, 0, 8) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0) return classify_v4(v4_at(b, 12));
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) {
    // An IPv4 address is read only when bytes 4 to 11 are zero; everything else under 64:ff9b
    // counts as reserved.
    if (zero(b, 4, 12)) return classify_v4(v4_at(b, 12));
    return AddressClass::reserved;  // 64:ff9b:1::/48, local translation
  }
  // The IPv4 address follows the prefix directly: in 2002:7f00:1:: bytes 2 to 5 are 7F 00 00 01,
  // which is 127.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return classify_v4(v4_at(b, 2));
  // Both ends must be public for the address to be public. This test stands before the one for
  // 2001::/23, which would otherwise call all Teredo addresses reserved.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0)
    return worse(classify_v4(v4_at(b, 4)), classify_v4(v4_at(b, 12, 0xFF)));
  if (b[0] == 0xFF) return AddressClass::multicast;
  if ((b[0] & 0xFE) == 0xFC) return AddressClass::private_;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressClass::link_local;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return AddressClass::private_;  // site-local
  if ((b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) ||
      (b[0] == 0x3F && b[1] == 0xFF && (b[2] & 0xF0) == 0))
    return AddressClass::documentation;  // 2001:db8::/32, 3fff::/20
  // This block lies inside 2001::/23, so it must be tested before that wider range.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0x02 && b[4] == 0 && b[5] == 0)
    return AddressClass::benchmarking;  // 2001:2::/48
  // The rest of the IETF protocol assignments (2001::/23), the discard and
  // dummy prefixes (100::/64, 100:0:0:1::/64) and SRv6 SIDs (5f00::/16).
  if (b[0] == 0x20 && b[1] == 0x01 && (b[2] & 0xFE) == 0) return AddressClass::reserved;
  // Bytes 6 and 7 are the fourth group, and its values 0 and 1 select the two neighbouring /64
  // blocks.
  if (b[0] == 0x01 && b[1] == 0x00 && zero(b, 2, 6) && b[6] == 0 && b[7] <= 1) return AddressClass::reserved;
  if (b[0] == 0x5F && b[1] == 0x00) return AddressClass::reserved;
  return AddressClass::public_;
}

// Lets UrlHandle release the libcurl handle on every return path, the early ones included.
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A part the URL does not have and a part libcurl fails to produce both come back as nothing, so
// callers cannot tell the two apart.
std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  CURLUcode code = curl_url_get(h, which, &value, flags);
  // libcurl can hand back text with a failure too (a host it cannot
  // convert), which is ours to free either way.
  std::unique_ptr<char, decltype(&curl_free)> owned(value, &curl_free);
  if (code != CURLUE_OK || !value) return std::nullopt;
  return std::string(value);
}

// Only the scheme and the full text are required. A missing host becomes an empty string and a
// missing port becomes 0.
std::optional<Url> read(CURLU* h) {
  auto scheme = part(h, CURLUPART_SCHEME);
  // International names as libcurl looks them up: in their ASCII form (which
  // libidn2 can only make when the locale's charset is known).
  auto host = part(h, CURLUPART_HOST, CURLU_PUNYCODE);
  if (!host) host = part(h, CURLUPART_HOST);
  auto port = part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto text = part(h, CURLUPART_URL);
  // A file: URL has no host and no port; the scheme alone refuses it later.
  if (!scheme || !text) return std::nullopt;
  Url url;
  url.scheme = text::ascii_lower(*scheme);
  url.host = text::ascii_lower(host.value_or(""));
  // libcurl returns an IPv6 host with its brackets, which make_address does not accept, so
  // literal_address depends on their removal here.
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  url.port = port ? std::atoi(port->c_str()) : 0;
  url.text = std::move(*text);
  // Either part is enough, so a user name without a password also sets the flag.
  url.has_userinfo = part(h, CURLUPART_USER).has_value() || part(h, CURLUPART_PASSWORD).has_value();
  return url;
}

}  // namespace

AddressClass classify(const asio::ip::address& address) {
  return address.is_v4() ? classify_v4(address.to_v4()) : classify_v6(address.to_v6());
}

// Each text carries its article so that it can follow "is" or a comma in a message. The return
// after the switch serves values outside the enumeration.
std::string_view describe(AddressClass c) {
  switch (c) {
    case AddressClass::public_: return "a public address";
    case AddressClass::loopback: return "a loopback address";
    case AddressClass::private_: return "a private network address";
    case AddressClass::link_local: return "a link-local address";
    case AddressClass::shared: return "a carrier-grade NAT address";
    case AddressClass::multicast: return "a multicast address";
    case AddressClass::broadcast: return "a broadcast address";
    case AddressClass::unspecified: return "an unspecified address";
    case AddressClass::reserved: return "a reserved address";
    case AddressClass::documentation: return "a documentation address";
    case AddressClass::benchmarking: return "a benchmarking address";
  }
  return "an address";
}

std::optional<Url> parse_url(std::string_view text) {
  UrlHandle h(curl_url());
  if (!h) return std::nullopt;
  // A string_view need not end in a null byte, which libcurl's C interface requires.
  std::string copy(text);
  // The flag lets schemes libcurl does not support through, so the caller sees "ftp" and can
  // refuse it by name. Text without a scheme fails.
  if (curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return read(h.get());
}

std::optional<Url> resolve_reference(const Url& base, std::string_view reference) {
  UrlHandle h(curl_url());
  if (!h) return std::nullopt;
  if (curl_url_set(h.get(), CURLUPART_URL, base.text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return std::nullopt;
  std::string copy(reference);
  // Servers put raw spaces and other bytes in Location; browsers encode them.
  if (curl_url_set(h.get(), CURLUPART_URL, copy.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK)
    return std::nullopt;
  return read(h.get());
}

std::optional<asio::ip::address> literal_address(const Url& url) {
  // Most hosts are names, so the overload with an error code is used and failure is an ordinary
  // result instead of an exception.
  asio::error_code ec;
  auto a = asio::ip::make_address(url.host, ec);
  if (ec) return std::nullopt;
  return a;
}

std::string folded_host(std::string_view host) {
  std::string out(host);
  // An ASCII host skips ICU altogether and so keeps its upper-case letters.
  const bool ascii = std::all_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCCasefoldInstance(status);
    // If ICU fails at either step, the host stays as given and only loses its trailing dots.
    if (U_SUCCESS(status)) {
      icu::UnicodeString folded = nfkc->normalize(icu::UnicodeString::fromUTF8(out), status);
      if (U_SUCCESS(status)) {
        // NFKC already turns the full-width stop into "." and the half-width ideographic stop into
        // U+3002, so this one replacement covers the rest. It runs before the trimming below,
        // which then removes an ideographic stop at the end too.
        folded.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x3002)), icu::UnicodeString("."));
        out.clear();
        folded.toUTF8String(out);
      }
    }
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::optional<asio::ip::address> folded_address(std::string_view host) {
  const std::string folded = folded_host(host);
  if (folded.empty()) return std::nullopt;
  asio::error_code ec;
  // Catches dotted IPv4 and IPv6 without brackets. The latter has to be recognised here, since its
  // colons are turned away two steps on.
  auto direct = asio::ip::make_address(folded, ec);
  if (!ec) return direct;
  if (folded.find_first_of(":/?#@[] ") != std::string::npos) return std::nullopt;
  auto url = parse_url("http://" + folded + "/");
  if (!url) return std::nullopt;
  return literal_address(*url);
}

bool plain_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.front() == '.' || host.find("..") != std::string_view::npos) return false;
  for (char c : host) {
    // The ranges are spelled out so that the locale has no influence. Underscores, colons and
    // bytes above 0x7F all fail.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  // Digits, letters and dots can still spell an address, such as "127.1" or "0x7f.1", and those
  // are turned down here.
  return !folded_address(host);
}

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// Works on the text alone, without libcurl, so it also serves messages about URLs that do not
// parse. Text without "://" is returned as it is.
std::string without_userinfo(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t start = scheme_end + 3;
  // The authority ends at the first of these characters, so an "@" in the path, query or fragment
  // is kept.
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  // The last "@" separates the credentials from the host, so "u:p@x@host" leaves just "host".
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += authority.substr(at + 1);
  if (end != std::string_view::npos) out += url.substr(end);
  return out;
}

}  // namespace halvane::web
