#pragma once
// One HTTP exchange of the web tools: the request, the redirects (followed
// here rather than by libcurl, so each hop can be judged) and one time limit
// over all of it.
//
// A guarded exchange (web_fetch) resolves every hop's host itself, refuses it
// when any of its addresses is not public, and pins the connection to the
// addresses it checked; the transfer also refuses to connect anywhere else,
// so a second DNS answer cannot lead it astray. Headers named secret (keys)
// are dropped as soon as a redirect leaves the first request's origin.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "runtime/http_client.hpp"
#include "tools/web/address.hpp"
#include "util/error.hpp"

namespace halvane::web {

// A host's addresses; throws halvane::Error when there are none.
using Resolver = std::function<asio::awaitable<std::vector<asio::ip::address>>(std::string host)>;

// The system's resolver (getaddrinfo).
Resolver system_resolver();

struct AddressGuard {
  Resolver resolver = system_resolver();
  // Addresses let through although they are not public: only tests set this,
  // to reach their servers on loopback.
  std::vector<asio::ip::address> allowed;

  bool permits(const asio::ip::address& address) const;
};

// Whether a URL may be handed to another service to fetch (the Ollama fetch
// fallback): its host is a permitted address, or a plain name (see
// plain_name) that resolves here to permitted addresses only. A name that
// does not resolve is not handed on: the service's resolver may read it
// another way.
asio::awaitable<bool> may_hand_on(const AddressGuard& guard, const std::string& url);

// A fetch refused because of where it leads.
class AddressRefused : public Error {
 public:
  using Error::Error;
};

struct SendPolicy {
  const AddressGuard* guard = nullptr;
  std::vector<std::string> secret_headers;
  int max_redirects = 10;
};

struct Exchange {
  runtime::HttpResponse response;
  std::string url;  // the address that answered, in its normal form
};

// Failures are halvane::Error: "error sending request for url (U)" with the
// cause below it; AddressRefused for a refused address.
asio::awaitable<Exchange> send_following(const runtime::HttpClient& client,
                                         runtime::HttpRequest request, SendPolicy policy,
                                         std::chrono::milliseconds limit);

}  // namespace halvane::web
