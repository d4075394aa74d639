#pragma once
// The HTTP client: requests over HTTP or HTTPS whose response bodies stream
// to the awaiting coroutine chunk by chunk.
//
//   runtime::HttpClient client;
//   runtime::HttpRequest request = runtime::HttpRequest::post(url)
//                                      .with_json(body)
//                                      .with_bearer(key)
//                                      .with_timeout(std::chrono::seconds(5));
//   runtime::HttpResponse response = co_await client.send(std::move(request));
//   if (!response.is_success()) { auto start = co_await response.read_prefix(64 * 1024); ... }
//   while (auto chunk = co_await response.next_chunk()) { ... }
//
// or, copying each piece once, straight into the reader's own buffer:
//
//   const runtime::HttpResponse::BodySink sink = [&](std::string_view piece) { lines.push(piece); };
//   while (co_await response.read_some(sink)) { ... the lines ... }
//
// send() completes once the final response's status and headers are in (after
// any redirects it followed). The transfers of an io_context share one libcurl
// multi handle run from its loop, which reuses connections per host. A reader
// that falls behind pauses its transfer, which stops the reading (and the
// server's sending with it) instead of piling the body up in memory.
//
// Cancelling: destroying the HttpResponse (or calling cancel()) ends the
// transfer and closes its connection at once; so does an abort of the task
// that awaits send() or next_chunk(). A time-out (with_timeout) limits the
// whole exchange, from connecting to the last byte of the body.
//
// One task reads a response at a time. The time limit is libcurl's: a
// transfer waiting for a reader that has stopped reading holds its connection
// until the reader goes on or drops the response.
//
// Failures are halvane::Error: "request to <url> failed" (send) or "reading
// the response from <url> failed" (next_chunk) with libcurl's description as
// the cause, so error_text() reads for example "request to
// http://127.0.0.1:9/x failed: Failed to connect to 127.0.0.1 port 9 after 0
// ms: Couldn't connect to server". The url in these texts has no query or
// credentials, since those may carry keys. A status outside 200-299 is no
// failure here: callers judge it (status(), reason_phrase(), status_text()).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include "util/version.hpp"

struct sockaddr;

namespace halvane::runtime {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The registered reason phrase of an HTTP status code ("Not Found" for 404,
// "Too Many Requests" for 429), or "<unknown status code>".
std::string_view reason_phrase(int status);
// The three-digit code, a space and its reason phrase: "404 Not Found".
std::string status_text(int status);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Names and values may not hold CR, LF or other control
  // bytes: send() refuses them rather than let text split a header.
  HttpHeaders headers;
  std::optional<std::string> body;  // sent as given when present
  // The whole exchange, connect to last body byte; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Establishing the connection (TCP and TLS); none: the client's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  bool follow_redirects = true;  // only to http and https addresses
  int max_redirects = 10;
  // libcurl's CURLOPT_RESOLVE entries, "host:port:address[,address]": those
  // names connect only to those addresses, whatever DNS would answer.
  std::vector<std::string> resolve;
  // Judges every address the transfer is about to connect to (on the
  // client's loop); false refuses that connection. With a judge no proxy
  // is used, so the addresses judged are the server's own.
  std::function<bool(const sockaddr& address)> allow_address;
  // Offers the encodings libcurl can decode (gzip, deflate, br) and hands
  // the body over decoded.
  bool accept_compressed = false;

  static HttpRequest get(std::string url);
  static HttpRequest post(std::string url);

  // Builders: HttpRequest::post(u).with_json(text).with_bearer(key).
  HttpRequest with_header(std::string name, std::string value) &&;
  // "Authorization: Bearer <token>".
  HttpRequest with_bearer(std::string_view token) &&;
  // The body with "Content-Type: application/json" (text is sent as given).
  HttpRequest with_json(std::string json_text) &&;
  HttpRequest with_body(std::string body, std::string content_type) &&;
  HttpRequest with_timeout(std::chrono::milliseconds limit) &&;
  HttpRequest without_redirects() &&;
};

struct HttpClientOptions {
  std::string user_agent = "halvane/" + std::string(halvane::version_short);
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A PEM bundle of trusted certificate authorities in place of the system's
  // (tests with their own certificate); empty: the system's.
  std::string ca_file;
  // Body held ready for a consumer that falls behind, in units of 64 KiB.
  std::size_t queued_chunks = 16;
};

class HttpResponse {
 public:
  struct Transfer;  // shared with the loop that drives it

  HttpResponse() = default;
  explicit HttpResponse(std::shared_ptr<Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();  // cancels a transfer that is still running

  int status() const;
  bool is_success() const { return status() >= 200 && status() <= 299; }
  // The final response's headers in arrival order, names as sent.
  const HttpHeaders& headers() const;
  // The first value of a header (case-insensitive name), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The address that answered, after redirects.
  const std::string& effective_url() const;

  // The next piece of the body as it arrived; std::nullopt at its end (and on
  // every call after). Throws halvane::Error when the transfer fails (cut
  // connection, time-out) or was cancelled.
  asio::awaitable<std::optional<std::string>> next_chunk();

  // A reader's own buffer that the body is written into as it arrives, each
  // piece once, straight from libcurl's buffer, in order. While the reader
  // waits in read_some(), read_into() or read_while() the client's loop calls
  // it (on the loop's thread, never at the same time as the reader runs);
  // pieces that came while the reader was busy are handed to it by the
  // reader's read.
  // It may throw: the read then ends with that very exception and the
  // transfer ends with it. It only copies the piece out: it must not wait,
  // and it must not read or cancel its own response.
  using BodySink = std::function<void(std::string_view piece)>;

  // Gives `sink` what has arrived and, if that is nothing yet, waits for
  // more and hands it over as it comes, up to about `max_bytes` (a piece is
  // never split), until the loop's round of socket reads is over. True when
  // the sink got something; false at the end of the body (and on every call
  // after). Throws like next_chunk(), or the sink's exception.
  asio::awaitable<bool> read_some(const BodySink& sink, std::size_t max_bytes = 1u << 20);
  // The whole rest of the body to `sink`; the reader runs again only at its
  // end. Throws like read_some().
  asio::awaitable<void> read_into(const BodySink& sink);
  // A sink that also says whether it takes more pieces in this read; the
  // rules of a BodySink hold for it.
  using BodyGate = std::function<bool(std::string_view piece)>;
  // Gives `gate` what has arrived, then every piece as it comes while the
  // reader stays parked, until the gate returns false (true: the pieces after
  // that one wait for the next read) or the body ends (false, and on every
  // call after). A reader that handles the body piece by piece thus runs
  // only when its gate asks for it. Throws like read_some().
  asio::awaitable<bool> read_while(const BodyGate& gate);
  // The rest of the body; throws halvane::Error ("response body exceeds N
  // bytes") and cancels the transfer once it grows past max_bytes.
  asio::awaitable<std::string> read_all(std::size_t max_bytes);
  // Up to max_bytes of the rest of the body, cancelling the transfer when
  // there is more: for error replies, whose start is all that is shown.
  asio::awaitable<std::string> read_prefix(std::size_t max_bytes);

  // Stops the transfer and closes its connection; later next_chunk() calls
  // throw. Never waits.
  void cancel();

 private:
  std::shared_ptr<Transfer> transfer_;
};

class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

  // Starts the request and completes with the response once its status and
  // headers are in. Throws halvane::Error when the request cannot be sent or
  // no response comes (refused connection, DNS failure, TLS failure,
  // time-out, refused protocol, too many redirects).
  asio::awaitable<HttpResponse> send(HttpRequest request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// Cancels every transfer started on `context`, hands each waiting reader its
// end, and closes the idle connections; later sends fail. The context's shutdown does it too; Runtime::shutdown calls it
// as soon as its own threads have stopped.
void stop_http_transfers(asio::execution_context& context);

}  // namespace halvane::runtime
