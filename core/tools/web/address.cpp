#include "tools/web/address.hpp"

#include <curl/curl.h>

#include <memory>

#include "tools/web/html_text.hpp"

namespace halvane::web {
namespace {

AddressClass classify_v4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (b[0] == 0) return AddressClass::unspecified;
  if (b[0] == 127) return AddressClass::loopback;
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168))
    return AddressClass::private_;
  if (b[0] == 169 && b[1] == 254) return AddressClass::link_local;
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return AddressClass::shared;
  if (a == asio::ip::address_v4::broadcast()) return AddressClass::broadcast;
  if ((b[0] & 0xF0) == 224) return AddressClass::multicast;
  if ((b[0] & 0xF0) == 240) return AddressClass::reserved;
  return AddressClass::public_;
}

AddressClass classify_v6(const asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  bool first_ten_zero = true;
  for (int i = 0; i < 10; ++i) first_ten_zero = first_ten_zero && b[i] == 0;
  if (first_ten_zero && b[10] == 0xFF && b[11] == 0xFF) {
    return classify_v4(asio::ip::address_v4({b[12], b[13], b[14], b[15]}));
  }
  if (first_ten_zero && b[10] == 0 && b[11] == 0) {
    if (a.is_unspecified()) return AddressClass::unspecified;
    if (a.is_loopback()) return AddressClass::loopback;
    return classify_v4(asio::ip::address_v4({b[12], b[13], b[14], b[15]}));
  }
  if (b[0] == 0xFF) return AddressClass::multicast;
  if ((b[0] & 0xFE) == 0xFC) return AddressClass::private_;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressClass::link_local;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return AddressClass::private_;  // site-local
  return AddressClass::public_;
}

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(h, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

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
  url.scheme = ascii_lower(*scheme);
  url.host = ascii_lower(host.value_or(""));
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  url.port = port ? std::atoi(port->c_str()) : 0;
  url.text = std::move(*text);
  url.has_userinfo = part(h, CURLUPART_USER).has_value() || part(h, CURLUPART_PASSWORD).has_value();
  return url;
}

}  // namespace

AddressClass classify(const asio::ip::address& address) {
  return address.is_v4() ? classify_v4(address.to_v4()) : classify_v6(address.to_v6());
}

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
  }
  return "an address";
}

std::optional<Url> parse_url(std::string_view text) {
  UrlHandle h(curl_url());
  if (!h) return std::nullopt;
  std::string copy(text);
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
  asio::error_code ec;
  auto a = asio::ip::make_address(url.host, ec);
  if (ec) return std::nullopt;
  return a;
}

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string without_userinfo(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t start = scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += authority.substr(at + 1);
  if (end != std::string_view::npos) out += url.substr(end);
  return out;
}

}  // namespace halvane::web
