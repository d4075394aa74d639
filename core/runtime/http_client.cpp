#include "runtime/http_client.hpp"

#include <curl/curl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "util/error.hpp"

namespace halvane::runtime {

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
    default: return "<unknown status code>";
  }
}

std::string status_text(int status) {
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

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
      throw Error("cannot initialise libcurl");
    }
    // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and a TLS write to
    // a closed connection would end the process.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The address without its query, fragment or user information, for texts
// that users and logs see.
std::string shown_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto authority_start = scheme_end + 3;
  auto authority_end = url.find('/', authority_start);
  auto authority = url.substr(authority_start, authority_end == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : authority_end - authority_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out += authority.substr(at + 1);
  if (authority_end != std::string_view::npos) out += url.substr(authority_end);
  return out;
}

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

// Header text must not be able to end its line and start another header.
void check_header(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      })) {
    throw Error("invalid HTTP header name \"" + name + "\"");
  }
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      throw Error("invalid value for HTTP header " + name + ": control characters");
    }
  }
}

std::exception_ptr make_error(const std::string& context, const std::string& cause) {
  try {
    try {
      throw Error(cause);
    } catch (...) {
      rethrow_with_context(context);
    }
  } catch (...) {
    return std::current_exception();
  }
}

struct BodyItem {
  std::string data;
  std::exception_ptr error;  // set on the last item of a failed transfer
};

}  // namespace

// ---- the transfer -----------------------------------------------------------

struct HttpResponse::Transfer {
  Transfer(HttpRequest r, const HttpClientOptions& o)
      : request(std::move(r)), options(o), url_text(shown_url(request.url)) {}

  const HttpRequest request;
  const HttpClientOptions options;
  const std::string url_text;

  // The head: written by the transfer thread before it is announced through
  // head_tx, read by the consumer only after that.
  int status = 0;
  HttpHeaders headers;
  std::string effective_url;

  // Transfer thread only.
  OneshotSender<std::exception_ptr> head_tx;
  Sender<BodyItem> body_tx;
  HttpHeaders incoming;  // headers of the response being received
  bool head_sent = false;
  CURL* easy = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Consumer only.
  Receiver<BodyItem> body_rx;
  bool ended = false;
  std::exception_ptr failure;

  // Either side.
  std::atomic<bool> cancelled{false};
  std::mutex sockets_mutex;
  std::vector<curl_socket_t> sockets;

  void cancel() {
    cancelled = true;
    // Wakes a transfer blocked on the network at once rather than at its
    // next progress call. Sockets close only under this lock, so none of
    // these numbers can belong to another file by now.
    std::lock_guard lock(sockets_mutex);
    for (auto s : sockets) ::shutdown(s, SHUT_RDWR);
  }

  void run();

 private:
  void publish_head(CURL* easy);
  std::exception_ptr failure_of(CURLcode code);

  static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address);
  static int close_socket(void* self, curl_socket_t socket);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
};

curl_socket_t HttpResponse::Transfer::open_socket(void* self, curlsocktype,
                                                  curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(self);
  if (t->request.allow_address && !t->request.allow_address(address->addr)) {
    return CURL_SOCKET_BAD;
  }
  int s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s < 0) return CURL_SOCKET_BAD;
  std::lock_guard lock(t->sockets_mutex);
  t->sockets.push_back(s);
  if (t->cancelled) ::shutdown(s, SHUT_RDWR);
  return s;
}

int HttpResponse::Transfer::close_socket(void* self, curl_socket_t s) {
  auto* t = static_cast<Transfer*>(self);
  std::lock_guard lock(t->sockets_mutex);
  std::erase(t->sockets, s);
  return ::close(s);
}

int HttpResponse::Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t,
                                        curl_off_t) {
  return static_cast<Transfer*>(self)->cancelled ? 1 : 0;
}

size_t HttpResponse::Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->incoming.clear();  // a new response: a redirect's or an interim one ended
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->incoming.emplace_back(std::string(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
  } else if (auto folded = trim(line); !folded.empty() && !t->incoming.empty() &&
                                       (line.front() == ' ' || line.front() == '\t')) {
    t->incoming.back().second += " ";
    t->incoming.back().second += folded;
  }
  return size * count;
}

void HttpResponse::Transfer::publish_head(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  status = static_cast<int>(code);
  headers = std::move(incoming);
  effective_url = url ? url : request.url;
  head_sent = true;
  head_tx.send(nullptr);
}

size_t HttpResponse::Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  if (t->cancelled) return 0;
  if (!t->head_sent) t->publish_head(t->easy);
  // One piece per call (libcurl's pieces are at most 16 KiB). Gathering
  // pieces into larger chunks measured slower: the larger buffers keep
  // coming from fresh pages, and page faults cost more than the hand-overs
  // they save.
  try {
    BodyItem item;
    item.data.assign(data, n);
    t->body_tx.blocking_send(std::move(item));  // waits while the consumer is behind
  } catch (...) {
    t->cancelled = true;  // the response is gone
    return 0;
  }
  return n;
}

std::exception_ptr HttpResponse::Transfer::failure_of(CURLcode code) {
  const std::string context =
      (head_sent ? "reading the response from " : "request to ") + url_text + " failed";
  if (cancelled) return make_error(context, "the request was cancelled");
  std::string cause = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code);
  return make_error(context, cause);
}

void HttpResponse::Transfer::run() {
  easy = curl_easy_init();
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  CURLcode code = CURLE_OK;
  if (!easy) {
    code = CURLE_OUT_OF_MEMORY;
  } else {
    for (const auto& [name, value] : request.headers) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list = curl_slist_append(header_list, line.c_str());
    }
    // No "Expect: 100-continue" round trip before larger bodies.
    header_list = curl_slist_append(header_list, "Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    // Fewer, larger reads from the socket; libcurl still hands the body over
    // in pieces of at most 16 KiB.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (!options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
    for (const auto& entry : request.resolve) {
      resolve_list = curl_slist_append(resolve_list, entry.c_str());
    }
    if (resolve_list) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list);
    if (request.allow_address) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (request.accept_compressed) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    auto connect_limit = request.connect_timeout.value_or(options.connect_timeout);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
    if (request.timeout) {
      // 0 would mean "no limit" to libcurl.
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                       std::max(1L, static_cast<long>(request.timeout->count())));
    }

    if (request.method == "GET" && !request.body) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
      } else if (request.method == "POST" || request.method == "PUT" ||
                 request.method == "PATCH") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      }
      if (request.method != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    }

    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    code = curl_easy_perform(easy);
  }

  if (code == CURLE_OK && !cancelled) {
    if (!head_sent) publish_head(easy);  // a response without a body
  } else if (!head_sent) {
    head_tx.send(failure_of(code));
  } else {
    BodyItem item;
    item.error = failure_of(code);
    try {
      body_tx.blocking_send(std::move(item));
    } catch (const ChannelClosed&) {
    }
  }
  body_tx.reset();  // the body ends for the consumer
  if (easy) curl_easy_cleanup(easy);
  easy = nullptr;
  curl_slist_free_all(header_list);
  curl_slist_free_all(resolve_list);
}

// ---- running transfers ------------------------------------------------------

namespace {

// Transfer threads run detached; at exit they are cancelled and waited for,
// so none is still inside libcurl while the process tears down.
class LiveTransfers {
 public:
  void add(const std::shared_ptr<HttpResponse::Transfer>& t) {
    std::lock_guard lock(mutex_);
    std::erase_if(live_, [](const auto& w) { return w.expired(); });
    live_.push_back(t);
    ++running_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
  }
  void drain() {
    std::vector<std::shared_ptr<HttpResponse::Transfer>> running;
    {
      std::lock_guard lock(mutex_);
      for (auto& w : live_) {
        if (auto t = w.lock()) running.push_back(std::move(t));
      }
    }
    for (auto& t : running) t->cancel();
    running.clear();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::weak_ptr<HttpResponse::Transfer>> live_;
  std::size_t running_ = 0;
};

// Never destroyed: a thread that outlives the drain may still report in.
LiveTransfers& live_transfers() {
  static auto* live = new LiveTransfers;
  return *live;
}

struct DrainAtExit {
  ~DrainAtExit() { live_transfers().drain(); }
};

void start_thread(const std::shared_ptr<HttpResponse::Transfer>& transfer) {
  static DrainAtExit drain_at_exit;
  live_transfers().add(transfer);
  try {
    std::thread([transfer] {
      transfer->run();
      live_transfers().done();
    }).detach();
  } catch (...) {
    live_transfers().done();
    throw;
  }
}

}  // namespace

// ---- the response -----------------------------------------------------------

HttpResponse::HttpResponse(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

HttpResponse::~HttpResponse() { cancel(); }

void HttpResponse::cancel() {
  if (!transfer_) return;
  transfer_->cancel();
  transfer_->body_rx.close();  // a transfer waiting to hand over a chunk stops
}

int HttpResponse::status() const { return transfer_ ? transfer_->status : 0; }

const HttpHeaders& HttpResponse::headers() const {
  static const HttpHeaders none;
  return transfer_ ? transfer_->headers : none;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers()) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

const std::string& HttpResponse::effective_url() const {
  static const std::string none;
  return transfer_ ? transfer_->effective_url : none;
}

asio::awaitable<std::optional<std::string>> HttpResponse::next_chunk() {
  auto t = transfer_;
  if (!t) throw Error("no response to read");
  if (t->failure) std::rethrow_exception(t->failure);
  if (t->ended) co_return std::nullopt;
  if (t->cancelled) {
    t->failure = make_error("reading the response from " + t->url_text + " failed",
                            "the request was cancelled");
    std::rethrow_exception(t->failure);
  }
  std::optional<BodyItem> item;
  try {
    item = co_await t->body_rx.recv();
  } catch (...) {
    cancel();  // the reading task was aborted: the transfer has no reader now
    throw;
  }
  if (!item) {
    if (t->cancelled) {
      t->failure = make_error("reading the response from " + t->url_text + " failed",
                              "the request was cancelled");
      std::rethrow_exception(t->failure);
    }
    t->ended = true;
    co_return std::nullopt;
  }
  if (item->error) {
    t->failure = item->error;
    std::rethrow_exception(t->failure);
  }
  co_return std::move(item->data);
}

asio::awaitable<std::string> HttpResponse::read_all(std::size_t max_bytes) {
  std::string body;
  while (auto chunk = co_await next_chunk()) {
    if (chunk->size() > max_bytes - body.size()) {
      cancel();
      throw Error("response body exceeds " + std::to_string(max_bytes) + " bytes");
    }
    body += *chunk;
  }
  co_return body;
}

asio::awaitable<std::string> HttpResponse::read_prefix(std::size_t max_bytes) {
  std::string body;
  while (body.size() < max_bytes) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return body;
    body.append(*chunk, 0, std::min(chunk->size(), max_bytes - body.size()));
  }
  cancel();
  co_return body;
}

// ---- the client -------------------------------------------------------------

asio::awaitable<HttpResponse> HttpClient::send(HttpRequest request) const {
  global_init();
  for (const auto& [name, value] : request.headers) check_header(name, value);
  auto transfer = std::make_shared<HttpResponse::Transfer>(std::move(request), options_);
  auto [head_tx, head_rx] = oneshot<std::exception_ptr>();
  auto [body_tx, body_rx] = channel<BodyItem>(options_.queued_chunks);
  transfer->head_tx = std::move(head_tx);
  transfer->body_tx = std::move(body_tx);
  transfer->body_rx = std::move(body_rx);
  start_thread(transfer);

  HttpResponse response(transfer);  // an abort while waiting cancels the transfer
  std::optional<std::exception_ptr> head = co_await head_rx.recv();
  if (!head) {
    std::rethrow_exception(
        make_error("request to " + transfer->url_text + " failed", "no response"));
  }
  if (*head) std::rethrow_exception(*head);
  co_return response;
}

}  // namespace halvane::runtime
