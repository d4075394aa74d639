/*
 * Sends an HTTP request and follows redirects itself, so that each hop can be checked before it is
 * sent. send_following checks the scheme, calls guard_hop if the policy has a guard, sends, and
 * then returns the response or rewrites the request for the next location. guard_hop resolves the
 * host, refuses it if an address is not permitted, pins the transfer to the checked addresses and
 * adds a check on the address being connected to. All hops share one deadline. may_hand_on answers
 * the address question for a URL without sending anything.
 */
#include "tools/web/exchange.hpp"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/timeout.hpp"

namespace halvane::web {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail_sending(const std::string& url, const std::string& cause) {
  // The cause is thrown and caught at once because rethrow_with_context works on the exception
  // being handled. Failures found here thus take the same form as those of the client.
  try {
    throw Error(cause);
  } catch (...) {
    rethrow_with_context("error sending request for url (" + without_userinfo(url) + ")");
  }
}

// The client's own failure carries its context ("request to X failed") above
// libcurl's description; only the description is worth keeping below ours.
[[noreturn]] void rethrow_sending(const std::string& url) {
  const std::string context = "error sending request for url (" + without_userinfo(url) + ")";
  try {
    // This may only run inside a catch block: a bare throw with no exception in flight ends the
    // program.
    throw;
  } catch (const std::exception& e) {
    try {
      // If the exception has a nested cause, this throws it and the inner catch wraps it, leaving
      // the outer text behind. With none, the call returns and the exception itself is wrapped
      // below.
      std::rethrow_if_nested(e);
    } catch (...) {
      rethrow_with_context(context);
    }
    rethrow_with_context(context);
  }
}

// asio expects an IPv4 number in host byte order but IPv6 bytes in network order, hence ntohl in
// one branch only. Other families give nothing, which the connection check treats as a refusal.
std::optional<asio::ip::address> to_address(const sockaddr& sa) {
  if (sa.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    return asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
  }
  if (sa.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(in6.sin6_addr.s6_addr), std::end(in6.sin6_addr.s6_addr), bytes.begin());
    return asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

std::string pin_entry(const Url& url, const std::vector<asio::ip::address>& addresses) {
  std::string entry = url.host + ":" + std::to_string(url.port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) entry += ",";
    entry += addresses[i].is_v6() ? "[" + addresses[i].to_string() + "]" : addresses[i].to_string();
  }
  return entry;
}

// Checks the hop and fills in the pin and the connection judge.
asio::awaitable<void> guard_hop(const AddressGuard& guard, const Url& url,
                                runtime::HttpRequest& request, Clock::time_point deadline) {
  // Error texts show the URL, so the credentials are removed first.
  const std::string shown = without_userinfo(url.text);
  auto refuse = [&](const asio::ip::address& a, AddressClass c) {
    std::string why = url.host == a.to_string()
                          ? url.host + " is " + std::string(describe(c))
                          : url.host + " resolves to " + a.to_string() + ", " + std::string(describe(c));
    throw AddressRefused("refused to fetch " + shown + ": " + why);
  };
  // A literal address needs no lookup and no pin.
  if (auto literal = literal_address(url)) {
    if (!guard.permits(*literal)) refuse(*literal, classify(*literal));
  } else if (auto folded = folded_address(url.host)) {
    // A resolver (or a service the URL is handed to) may read such a host
    // as the address; libcurl would not, so it is refused whatever it is.
    throw AddressRefused("refused to fetch " + shown + ": " + url.host + " is written as the address " +
                         folded->to_string() + " (" + std::string(describe(classify(*folded))) + ")");
  } else {
    std::vector<asio::ip::address> addresses;
    try {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The difference is zero or negative once the deadline has passed, so at least one
      // millisecond is kept as a valid timeout.
      left = std::max(left, std::chrono::milliseconds(1));
      addresses = co_await runtime::with_timeout(left, guard.resolver(folded_host(url.host)));
    } catch (...) {
      rethrow_sending(url.text);
    }
    if (addresses.empty()) fail_sending(url.text, "no address for " + url.host);
    // One address that is not permitted refuses the whole host, even if the others are public,
    // since the transfer could pick any of them.
    for (const auto& a : addresses) {
      if (!guard.permits(a)) refuse(a, classify(a));
    }
    // Ties the transfer to the addresses just checked; a second lookup could give a different
    // answer.
    request.resolve = {pin_entry(url, addresses)};
  }
  // The transfer's thread may outlive this call: the judge owns its list.
  request.allow_address = [allowed = guard.allowed](const sockaddr& sa) {
    // Applies the rule of permits to the copied list, because the guard itself is only borrowed
    // for this call.
    auto a = to_address(sa);
    return a && (classify(*a) == AddressClass::public_ ||
                 std::find(allowed.begin(), allowed.end(), *a) != allowed.end());
  };
}

// Other 3xx answers, such as 304, go back to the caller as ordinary responses.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

void drop_headers(runtime::HttpHeaders& headers, const std::vector<std::string>& names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      // Header names ignore case. The lengths are compared first, since strncasecmp over n.size()
      // characters would also accept a longer name that starts with n.
      return n.size() == h.first.size() && ::strncasecmp(n.data(), h.first.data(), n.size()) == 0;
    });
  });
}

}  // namespace

Resolver system_resolver() {
  // The host is taken by value so that the coroutine owns it while suspended.
  return [](std::string host) -> asio::awaitable<std::vector<asio::ip::address>> {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    // The port is a filler, as only the addresses are kept; numeric_service means it is not looked
    // up as a service name.
    auto results = co_await resolver.async_resolve(host, "80", asio::ip::resolver_base::numeric_service,
                                                   asio::use_awaitable);
    std::vector<asio::ip::address> out;
    for (const auto& entry : results) {
      auto a = entry.endpoint().address();
      // Drops duplicates while keeping the resolver's order.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    co_return out;
  };
}

// Anything in doubt gives false: a URL that does not parse or carries credentials, an unusual host
// name, or a failed lookup.
asio::awaitable<bool> may_hand_on(const AddressGuard& guard, const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->has_userinfo) co_return false;
  if (auto literal = literal_address(*parsed)) co_return guard.permits(*literal);
  if (!plain_name(parsed->host)) co_return false;
  std::vector<asio::ip::address> addresses;
  try {
    auto lookup = guard.resolver(folded_host(parsed->host));
    addresses = co_await runtime::with_timeout(std::chrono::milliseconds(10000), std::move(lookup));
  } catch (...) {
    // A timeout and a resolver error both end here.
    co_return false;
  }
  // all_of is true for an empty list, so a lookup without addresses has to be ruled out
  // separately.
  co_return !addresses.empty() &&
      std::all_of(addresses.begin(), addresses.end(), [&](const auto& a) { return guard.permits(a); });
}

bool AddressGuard::permits(const asio::ip::address& address) const {
  if (classify(address) == AddressClass::public_) return true;
  return std::find(allowed.begin(), allowed.end(), address) != allowed.end();
}

asio::awaitable<Exchange> send_following(const runtime::HttpClient& client,
                                         runtime::HttpRequest request, SendPolicy policy,
                                         std::chrono::milliseconds limit) {
  // The limit covers the whole chain: with 10 seconds, a first hop that takes 4 leaves 6 for the
  // rest.
  const auto deadline = Clock::now() + limit;
  auto first = parse_url(request.url);
  if (!first) fail_sending(request.url, "the URL cannot be read");
  Url current = *first;
  bool secrets_dropped = false;
  // The client must hand redirects back, or later hops would bypass the checks in this loop.
  request.follow_redirects = false;
  for (int hop = 0;; ++hop) {
    // Tested on every hop, because a redirect can name any scheme.
    if (current.scheme != "http" && current.scheme != "https") {
      fail_sending(current.text, "only http(s) URLs can be fetched");
    }
    // The send consumes its request, so each hop works on a copy. The pin that guard_hop sets
    // therefore applies to one hop only.
    runtime::HttpRequest attempt = request;
    attempt.url = current.text;
    if (policy.guard) co_await guard_hop(*policy.guard, current, attempt, deadline);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    attempt.timeout = std::max(left, std::chrono::milliseconds(1));
    runtime::HttpResponse response;
    try {
      response = co_await client.send(std::move(attempt));
    } catch (...) {
      rethrow_sending(current.text);
    }
    auto location = response.header("location");
    if (!is_redirect(response.status()) || !location) {
      co_return Exchange{std::move(response), current.text};
    }
    auto next = resolve_reference(current, *location);
    // A Location that cannot be read leaves the redirect response itself as the result.
    if (!next) co_return Exchange{std::move(response), current.text};
    // With max_redirects at 0 the first redirect already fails; with 5 the sixth does.
    if (hop + 1 > policy.max_redirects) {
      fail_sending(current.text,
                   "too many redirects (more than " + std::to_string(policy.max_redirects) + ")");
    }
    response.cancel();
    const int status = response.status();
    // A 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST. 307 and
    // 308 repeat the method and body unchanged.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.reset();
      // Without a body, the header would describe nothing.
      drop_headers(request.headers, {"Content-Type"});
    }
    // The comparison is with the first URL, not the previous hop. The headers are removed from the
    // request that later copies are made from, so they stay away even if a redirect leads back to
    // the first origin.
    if (!secrets_dropped && !same_origin(*first, *next)) {
      drop_headers(request.headers, {"Authorization", "Cookie"});
      drop_headers(request.headers, policy.secret_headers);
      secrets_dropped = true;
    }
    current = std::move(*next);
  }
}

}  // namespace halvane::web
