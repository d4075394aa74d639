#include "runtime/http_transfer.hpp"

#include <sys/socket.h>

#include <algorithm>

#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include "runtime/curl_loop.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halvane::runtime {

namespace detail {

// In wake.cpp: the io_context behind an executor (plain or a strand of one),
// or null.
asio::io_context* io_context_of(const asio::any_io_executor& executor);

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

namespace {
// A woken reader: run by the loop once libcurl has returned, or deferred
// where no loop drives the transfer any more.
void hand_over(std::unique_ptr<ParkedReader> reader, CurlLoop* loop) {
  if (!reader) return;
  if (loop)
    loop->woke(std::move(reader));
  else
    reader->resume(Resume::deferred, {});
}
}  // namespace

}  // namespace detail

// ---- the transfer -----------------------------------------------------------

namespace {
// What the loop holds ready for a reader that falls behind before it pauses
// the transfer: queued_chunks units of this size. libcurl reads what the
// socket holds in one go before the reader gets its turn, so a small limit
// pauses and resumes the transfer on every round.
constexpr std::size_t held_piece = 64u << 10;
// What libcurl reads from the socket at once (CURLOPT_BUFFERSIZE).
constexpr std::size_t read_round = 256u << 10;
}  // namespace

HttpResponse::Transfer::Transfer(HttpRequest r, const HttpClientOptions& o)
    : request(std::move(r)), options(o), url_text(detail::shown_url(request.url)) {}

HttpResponse::Transfer::~Transfer() = default;

void HttpResponse::Transfer::start(const asio::any_io_executor& executor) {
  asio::io_context* context = detail::io_context_of(executor);
  if (!context) throw Error("HTTP requests need an executor of an io_context");
  asio::use_service<detail::CurlLoop>(*context).add(shared_from_this(), &loop_, mutex_);
}

// Not a coroutine of its own, which would be one more frame made, resumed
// and freed for every piece a reader waits for: the initiation looks at
// ready() first.
template <class Ready, class Park>
asio::awaitable<void> HttpResponse::Transfer::wait_until(Ready ready, Park park) {
  auto initiation = [this, ready = std::move(ready), park = std::move(park)](auto handler) {
    using Handler = decltype(handler);
    std::unique_lock lock(mutex_);
    if (ready()) {
      lock.unlock();
      detail::resume_handler(detail::Resume::deferred, std::move(handler), asio::error_code{});
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->abort_wait();
      });
    }
    parked_ = std::make_unique<detail::ParkedHandler<Handler, asio::error_code>>(std::move(handler));
    park();
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code)>(std::move(initiation),
                                                                                      asio::use_awaitable);
}

void HttpResponse::Transfer::abort_wait() {
  std::unique_ptr<detail::ParkedReader> parked;
  {
    std::lock_guard lock(mutex_);
    // The reader may not run while the loop is inside its sink: the loop
    // resumes it as soon as the sink returns.
    if (delivering_) {
      abort_pending_ = true;
      return;
    }
    parked = wake_locked();
  }
  if (parked) parked->resume(detail::Resume::deferred, asio::error::operation_aborted);
}

// A reader that the loop woke while its sink still takes the rest of the
// round: the sink is let go right before the reader runs (or is dropped).
struct HttpResponse::Transfer::SinkWake final : detail::ParkedReader {
  SinkWake(std::shared_ptr<Transfer> t, std::unique_ptr<detail::ParkedReader> r)
      : transfer(std::move(t)), reader(std::move(r)) {}
  ~SinkWake() override {
    if (reader) transfer->release_sink();
  }
  void resume(detail::Resume how, asio::error_code ec) override {
    transfer->release_sink();
    std::exchange(reader, nullptr)->resume(how, ec);
  }
  std::shared_ptr<Transfer> transfer;
  std::unique_ptr<detail::ParkedReader> reader;
};

void HttpResponse::Transfer::release_sink() {
  std::lock_guard lock(mutex_);
  sink_ = {};
}

void HttpResponse::Transfer::resume_when_paused_locked() {
  if (paused_ && !resume_asked_ && loop_) {
    resume_asked_ = true;
    loop_->resume(shared_from_this());
  }
}

asio::awaitable<void> HttpResponse::Transfer::head() {
  co_await wait_until([this] { return head_ready_ || done_; });
  std::lock_guard lock(mutex_);
  if (head_ready_) co_return;
  std::rethrow_exception(error_ ? error_ : detail::make_error("request to " + url_text + " failed", "no response"));
}

asio::awaitable<std::optional<std::string>> HttpResponse::Transfer::next_chunk() {
  auto self = shared_from_this();
  for (;;) {
    if (failure_) std::rethrow_exception(failure_);
    if (ended_) co_return std::nullopt;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) {
        failure_ = detail::make_error("reading the response from " + url_text + " failed", "the request was cancelled");
        continue;
      }
      if (!body_.empty()) {
        std::optional<std::string> out(std::move(body_.front()));
        body_.pop_front();
        held_ -= out->size();
        resume_when_paused_locked();
        co_return out;
      }
      if (done_) {
        if (error_)
          failure_ = error_;
        else
          ended_ = true;
        continue;
      }
    }
    try {
      co_await wait_until([this] { return !body_.empty() || done_ || cancelled_; });
    } catch (...) {
      cancel();  // the reading task was aborted: the transfer has no reader now
      throw;
    }
  }
}

asio::awaitable<bool> HttpResponse::Transfer::read_to(Taker taker, std::size_t max_bytes, bool until_end) {
  auto self = shared_from_this();
  std::size_t given = 0;  // to the sink in this call
  bool closed = false;    // by the gate
  auto& held = handing_;
  for (;;) {
    if (failure_) std::rethrow_exception(failure_);
    if (closed) co_return true;
    if (ended_) co_return !until_end && given > 0;
    {
      std::lock_guard lock(mutex_);
      if (sink_failed_) {
        failure_ = error_;
        continue;
      }
      // What the sink took is reported before a failure that came after it.
      if (given > 0 && !until_end) co_return true;
      if (cancelled_) {
        failure_ = detail::make_error("reading the response from " + url_text + " failed", "the request was cancelled");
        continue;
      }
      if (!body_.empty()) {
        held.swap(body_);
        held_ = 0;
        resume_when_paused_locked();
      } else if (done_) {
        if (error_)
          failure_ = error_;
        else
          ended_ = true;
        continue;
      }
    }
    if (!held.empty()) {
      // Pieces that came while the reader was busy: handed over here, on the
      // reader's own thread.
      try {
        while (!held.empty() && !closed) {
          closed = !taker(held.front());
          given += held.front().size();
          held.pop_front();
        }
      } catch (...) {
        held.clear();
        failure_ = std::current_exception();
        cancel();
        throw;
      }
      if (!held.empty()) {
        // The gate closed: the rest waits for the next read, ahead of what
        // came meanwhile.
        std::lock_guard lock(mutex_);
        for (auto piece = held.rbegin(); piece != held.rend(); ++piece) {
          held_ += piece->size();
          body_.push_front(std::move(*piece));
        }
        held.clear();
      }
      continue;
    }
    const std::size_t room = max_bytes > 0 ? max_bytes : 1;
    auto ready = [this] { return !body_.empty() || done_ || cancelled_ || sink_failed_; };
    auto park = [this, taker, room, until_end] {
      sink_ = taker;
      sink_room_ = room;
      sink_until_end_ = until_end;
      delivered_ = 0;
      gate_closed_ = false;
    };
    try {
      co_await wait_until(ready, park);
    } catch (...) {
      cancel();  // the reading task was aborted: the transfer has no reader now
      throw;
    }
    std::lock_guard lock(mutex_);
    given += std::exchange(delivered_, 0);
    closed = std::exchange(gate_closed_, false);
  }
}

void HttpResponse::Transfer::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  if (loop_ && !done_) loop_->remove(shared_from_this());
}

std::unique_ptr<detail::ParkedReader> HttpResponse::Transfer::detach() {
  easy_.reset();
  std::lock_guard lock(mutex_);
  loop_ = nullptr;
  if (!done_) {
    cancelled_ = true;
    done_ = true;
    if (!error_)
      error_ = detail::make_error((head_ready_ ? "reading the response from " : "request to ") + url_text + " failed",
                                  "the request was cancelled");
  }
  return wake_locked();
}

void HttpResponse::Transfer::finish(CURLcode code) {
  std::exception_ptr error;
  if (code == CURLE_OK) {
    if (!head_ready_) publish_head();  // a response without a body
  } else {
    error = failure_of(code);
  }
  easy_.reset();
  header_list_.reset();
  resolve_list_.reset();
  private_share_.reset();
  std::unique_ptr<detail::ParkedReader> reader;
  detail::CurlLoop* loop = nullptr;
  {
    std::lock_guard lock(mutex_);
    loop = std::exchange(loop_, nullptr);
    done_ = true;
    if (!error_) error_ = error;
    reader = wake_locked();
  }
  detail::hand_over(std::move(reader), loop);
}

void HttpResponse::Transfer::resume_reading() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
    resume_asked_ = false;
  }
  // May hand over the held piece right away. A piece refused there (a sink
  // that failed, a cancelled transfer) fails only this call, not the
  // transfer, which is then ended here.
  if (curl_easy_pause(easy_.get(), CURLPAUSE_CONT) != CURLE_OK) {
    std::lock_guard lock(mutex_);
    if (loop_) loop_->remove(shared_from_this());
  }
}

// ---- libcurl's callbacks (on the loop's strand) -----------------------------

curl_socket_t HttpResponse::Transfer::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(self);
  if (t->request.allow_address && !t->request.allow_address(address->addr)) return CURL_SOCKET_BAD;
  int s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s < 0) return CURL_SOCKET_BAD;
  std::lock_guard lock(t->mutex_);
  if (t->loop_) t->loop_->socket_opened(s);
  return s;
}

size_t HttpResponse::Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->incoming_.clear();  // a new response: a redirect's or an interim one ended
  } else if (line == "\r\n" || line == "\n") {
    // The head is complete: send() completes now, not at the first body
    // byte, which may be long in coming (or never come).
    if (!t->head_ready_ && t->is_final_head()) t->publish_head();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->incoming_.emplace_back(std::string(text::trim_ascii(line.substr(0, colon))),
                              std::string(text::trim_ascii(line.substr(colon + 1))));
  } else if (auto folded = text::trim_ascii(line);
             !folded.empty() && !t->incoming_.empty() && (line.front() == ' ' || line.front() == '\t')) {
    t->incoming_.back().second += " ";
    t->incoming_.back().second += folded;
  }
  return size * count;
}

// Not an interim response, nor a redirect libcurl is about to follow.
bool HttpResponse::Transfer::is_final_head() const {
  long code = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return false;
  if (!request.follow_redirects || code < 300 || code > 399 || code == 304) return true;
  return std::none_of(incoming_.begin(), incoming_.end(),
                      [](const auto& header) { return text::iequals_ascii(header.first, "Location"); });
}

void HttpResponse::Transfer::publish_head() {
  long code = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
  char* url = nullptr;
  curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &url);
  std::unique_ptr<detail::ParkedReader> reader;
  detail::CurlLoop* loop = nullptr;
  {
    std::lock_guard lock(mutex_);
    status = static_cast<int>(code);
    headers = std::move(incoming_);
    effective_url = url ? url : request.url;
    head_ready_ = true;
    reader = wake_locked();
    loop = loop_;
  }
  detail::hand_over(std::move(reader), loop);
}

size_t HttpResponse::Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  if (!t->head_ready_) t->publish_head();
  const std::size_t limit = std::max<std::size_t>(t->options.queued_chunks, 1) * held_piece;
  if (n == 0) return 0;
  std::unique_ptr<detail::ParkedReader> reader;
  detail::CurlLoop* loop = nullptr;
  {
    std::unique_lock lock(t->mutex_);
    if (t->cancelled_ || t->sink_failed_) return 0;
    if (t->sink_) return t->deliver(data, n, lock);
    loop = t->loop_;
    if (t->held_ >= limit) {
      t->paused_ = true;  // libcurl keeps this piece and stops reading
      return CURL_WRITEFUNC_PAUSE;
    }
    // libcurl hands one socket read over in pieces of at most 16 KiB. The
    // pieces the reader has not taken yet join into one buffer the size of
    // a read: one allocation and one hand-over per read rather than per
    // piece, and a buffer of one steady size that the allocator keeps
    // reusing instead of growing and trimming its heap (fresh pages, faults)
    // for a stream of small ones. A lone piece (one event of a paced
    // stream) gets a buffer of its own size.
    if (!t->body_.empty() && t->body_.back().size() + n <= read_round) {
      std::string& open = t->body_.back();
      if (open.capacity() < open.size() + n) open.reserve(read_round);
      open.append(data, n);
    } else {
      t->body_.emplace_back(data, n);
    }
    t->held_ += n;
    reader = t->wake_locked();
  }
  // The reader runs once this round of socket reads is over and takes all
  // it brought in one piece.
  detail::hand_over(std::move(reader), loop);
  return n;
}

// The piece goes straight from libcurl's buffer into the reader's own. The
// reader stays parked while its sink runs; it is woken by the first piece
// of a read_some() (and then still takes the rest of the round, up to its
// room), as the gate of a read_while() closes, or only at the end.
size_t HttpResponse::Transfer::deliver(const char* data, size_t n, std::unique_lock<std::mutex>& lock) {
  const Taker sink = sink_;
  delivering_ = true;
  lock.unlock();
  std::exception_ptr thrown;
  bool more = true;
  try {
    more = sink(std::string_view(data, n));
  } catch (...) {
    thrown = std::current_exception();
  }
  lock.lock();
  delivering_ = false;
  detail::CurlLoop* loop = loop_;
  std::unique_ptr<detail::ParkedReader> reader;
  asio::error_code ec;
  size_t taken = n;
  if (thrown) {
    // Refusing the piece makes libcurl end the transfer, and this error
    // stays the read's whatever comes after.
    error_ = thrown;
    sink_failed_ = true;
    taken = 0;
    abort_pending_ = false;
    reader = wake_locked();
  } else {
    delivered_ += n;
    if (std::exchange(abort_pending_, false)) {
      reader = wake_locked();
      ec = asio::error::operation_aborted;
      loop = nullptr;
    } else if (!more) {
      // The gate closed: the reader runs, and later pieces are held for its
      // next read.
      gate_closed_ = true;
      reader = wake_locked();
    } else {
      if (sink_room_ <= n)
        sink_ = {};  // full for this wait: later pieces are held
      else
        sink_room_ -= n;
      if (!sink_until_end_ && parked_)
        reader = std::make_unique<SinkWake>(shared_from_this(), std::move(parked_));
    }
  }
  lock.unlock();
  if (reader && ec)
    reader->resume(detail::Resume::deferred, ec);
  else
    detail::hand_over(std::move(reader), loop);
  return taken;
}

std::exception_ptr HttpResponse::Transfer::failure_of(CURLcode code) {
  bool cancelled;
  {
    std::lock_guard lock(mutex_);
    cancelled = cancelled_;
  }
  const std::string context = (head_ready_ ? "reading the response from " : "request to ") + url_text + " failed";
  if (cancelled) return detail::make_error(context, "the request was cancelled");
  // libcurl reports a header line over its limit as running out of memory.
  if (code == CURLE_OUT_OF_MEMORY && !head_ready_)
    return detail::make_error(context, "a header line of the response is longer than " +
                                           std::to_string(CURL_MAX_HTTP_HEADER) + " bytes");
  std::string cause = error_buffer_[0] ? std::string(error_buffer_) : curl_easy_strerror(code);
  return detail::make_error(context, cause);
}

bool HttpResponse::Transfer::prepare(CURLSH* shared) {
  easy_.reset(curl_easy_init());
  CURL* easy = easy_.get();
  if (!easy) return false;
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  header_list = curl_slist_append(header_list, "Expect:");
  header_list_.reset(header_list);

  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Fewer, larger reads from the socket; libcurl still hands the body over
  // in pieces of at most 16 KiB.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(read_round));
  if (!options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
  if (!request.resolve.empty() || request.allow_address) {
    // Addresses of its own: the names it pins stay out of the shared DNS
    // cache, and no connection is taken from, or left to, another request.
    curl_slist* resolve_list = nullptr;
    for (const auto& entry : request.resolve) resolve_list = curl_slist_append(resolve_list, entry.c_str());
    resolve_list_.reset(resolve_list);
    if (resolve_list) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list);
    private_share_.reset(curl_share_init());
    if (!private_share_) return false;
    curl_share_setopt(private_share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_easy_setopt(easy, CURLOPT_SHARE, private_share_.get());
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_SHARE, shared);
  }
  if (request.allow_address) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  if (request.accept_compressed) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  auto connect_limit = request.connect_timeout.value_or(options.connect_timeout);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
  if (request.timeout) {
    // 0 would mean "no limit" to libcurl.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(request.timeout->count())));
  }

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    }
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  return true;
}

}  // namespace halvane::runtime
