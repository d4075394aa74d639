/*
 * Turns a caller's request into a running transfer and lets a coroutine read the response through
 * a movable handle. The builders fill an HttpRequest; send() checks its headers, starts a Transfer
 * on the coroutine's executor and returns once the head is in. The body is then pulled through
 * next_chunk() or through the sink and gate reads, which come down to the Transfer's read_to().
 * HttpResponse shares the Transfer by shared_ptr, so letting go of the handle is not enough to
 * stop it: the destructor and move assignment cancel explicitly.
 */
#include "runtime/http_client.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>

#include "runtime/http_transfer.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halvane::runtime {

// The views point at string literals, so callers may keep them for as long as they like.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Unassigned codes end here, and so does the 0 that status() gives for a response without a
    // transfer.
    default: return "<unknown status code>";
  }
}

std::string status_text(int status) {
  // Room for the longest int with its sign and terminator. Short codes are padded: 7 gives "007
  // <unknown status code>".
  char code[16];
  std::snprintf(code, sizeof code, "%03d", status);
  return std::string(code) + " " + std::string(reason_phrase(status));
}

// ---- requests ---------------------------------------------------------------

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::post(std::string url) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  return r;
}

// Appends without replacing or checking: a name given twice is sent twice, and bad characters come
// to light in send(). Being &&-qualified, the builders need a temporary or a std::move, and hand
// the request on by moving it.
HttpRequest HttpRequest::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

HttpRequest HttpRequest::with_bearer(std::string_view token) && {
  headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return std::move(*this);
}

HttpRequest HttpRequest::with_json(std::string json_text) && {
  return std::move(*this).with_body(std::move(json_text), "application/json");
}

// A second call replaces the body but adds another Content-Type beside the first; with_json() goes
// through here too.
HttpRequest HttpRequest::with_body(std::string content, std::string content_type) && {
  headers.emplace_back("Content-Type", std::move(content_type));
  body = std::move(content);
  return std::move(*this);
}

HttpRequest HttpRequest::with_timeout(std::chrono::milliseconds limit) && {
  timeout = limit;
  return std::move(*this);
}

HttpRequest HttpRequest::without_redirects() && {
  follow_redirects = false;
  return std::move(*this);
}

namespace {

bool is_token_char(unsigned char c) {
  // Drops control bytes, space, DEL and everything from 0x80 up, so a UTF-8 name is refused.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

// Header text must not be able to end its line and start another header.
void check_header(const std::string& name, const std::string& value) {
  // all_of is true for an empty range, so the empty name needs its own test.
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      })) {
    throw Error("invalid HTTP header name \"" + name + "\"");
  }
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Tab is the one control character let through. Bytes from 0x80 up pass, unlike in names, and
    // an empty value is fine.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      // Names the header but leaves its value out, since that may be a bearer token.
      throw Error("invalid value for HTTP header " + name + ": control characters");
    }
  }
}

}  // namespace

// ---- the response -----------------------------------------------------------

HttpResponse::HttpResponse(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  // Without this test a self-assignment would cancel the response's own transfer.
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

HttpResponse::~HttpResponse() { cancel(); }

// Keeps transfer_, so status and headers stay readable afterwards. A moved-from response holds
// none, which makes its destructor harmless.
void HttpResponse::cancel() {
  if (transfer_) transfer_->cancel();
}

int HttpResponse::status() const { return transfer_ ? transfer_->status : 0; }

const HttpHeaders& HttpResponse::headers() const {
  // Returned by reference, so the empty list has to outlive the call.
  static const HttpHeaders none;
  return transfer_ ? transfer_->headers : none;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers()) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

const std::string& HttpResponse::effective_url() const {
  static const std::string none;
  return transfer_ ? transfer_->effective_url : none;
}

asio::awaitable<std::optional<std::string>> HttpResponse::next_chunk() {
  // The frame's own share keeps the transfer alive while suspended, even if the response is moved
  // from or destroyed meanwhile.
  auto t = transfer_;
  if (!t) throw Error("no response to read");
  co_return co_await t->next_chunk();
}

// Straight to the transfer's own read, which keeps the transfer alive while
// it runs: a frame less on every piece of a streamed body.
asio::awaitable<bool> HttpResponse::read_some(const BodySink& sink, std::size_t max_bytes) {
  // Not a coroutine: this throws at the call itself, whereas next_chunk() and read_into() throw
  // when awaited. The sink is passed on by address, so it must live until the read is over.
  if (!transfer_) throw Error("no response to read");
  return transfer_->read_to({&sink, nullptr}, max_bytes, false);
}

asio::awaitable<void> HttpResponse::read_into(const BodySink& sink) {
  auto t = transfer_;
  if (!t) throw Error("no response to read");
  const HttpResponse::Transfer::Taker taker{&sink, nullptr};
  // No byte limit, and true where read_some() passes false: the read goes on past a round of
  // arrivals, to the end of the body.
  co_await t->read_to(taker, SIZE_MAX, true);
}

asio::awaitable<bool> HttpResponse::read_while(const BodyGate& gate) {
  if (!transfer_) throw Error("no response to read");
  return transfer_->read_to({nullptr, &gate}, SIZE_MAX, true);
}

asio::awaitable<std::string> HttpResponse::read_all(std::size_t max_bytes) {
  std::string body;
  // The sink's failure ends the transfer.
  const BodySink sink = [&body, max_bytes](std::string_view piece) {
    // body never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // held, a piece of 2 still fits and a piece of 3 throws.
    if (piece.size() > max_bytes - body.size())
      throw Error("response body exceeds " + std::to_string(max_bytes) + " bytes");
    body += piece;
  };
  co_await read_into(sink);
  co_return body;
}

asio::awaitable<std::string> HttpResponse::read_prefix(std::size_t max_bytes) {
  std::string body;
  const BodySink sink = [&body, max_bytes](std::string_view piece) {
    // A piece is not split before it gets here, so the surplus is cut off: with a limit of 100 and
    // 90 held, a piece of 30 adds 10. Once full, further pieces of the same read add nothing.
    body.append(piece.substr(0, std::min(piece.size(), max_bytes - body.size())));
  };
  while (body.size() < max_bytes) {
    if (!co_await read_some(sink, max_bytes - body.size())) co_return body;
  }
  // Reached as soon as the limit is met, even if the body happens to end right there; a limit of 0
  // cancels without reading.
  cancel();
  co_return body;
}

// ---- the client -------------------------------------------------------------

asio::awaitable<HttpResponse> HttpClient::send(HttpRequest request) const {
  // Comes before the transfer exists, so a refused header means nothing was started. As a
  // coroutine, send() reports it when awaited, not when called.
  for (const auto& [name, value] : request.headers) check_header(name, value);
  auto executor = co_await asio::this_coro::executor;
  auto transfer = std::make_shared<HttpResponse::Transfer>(std::move(request), options_);
  transfer->start(executor);
  HttpResponse response(transfer);  // an abort while waiting cancels the transfer
  // If this throws, response is destroyed on the way out and cancels the transfer. On success
  // co_return moves it out, leaving the local one nothing to cancel.
  co_await transfer->head();
  co_return response;
}

}  // namespace halvane::runtime
