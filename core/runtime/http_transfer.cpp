#include "runtime/http_transfer.hpp"

#include <malloc.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "util/error.hpp"

namespace halvane::runtime {

namespace detail {

// In wake.cpp: the io_context behind an executor (plain or a strand of one),
// or null.
asio::io_context* io_context_of(const asio::any_io_executor& executor);

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
      throw Error("cannot initialise libcurl");
    }
    // A body streams through buffers of a read's size (256 KiB) that are
    // freed as fast as they are filled. By default glibc hands a free run
    // of heap over 128 KiB back to the system at once and serves requests
    // that size with fresh mappings, so every read of a large body would
    // fault its pages in anew (a page fault per 4 KiB, most of the
    // client's time). Freed heap is kept for reuse up to a few MiB, and
    // such buffers come from the heap.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(1u << 20));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(16u << 20));
    // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and a TLS write to
    // a closed connection would end the process.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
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

// The one multi handle of an io_context. Everything that touches it (and
// the easy handles in it) runs on its strand; other threads only post to it.
// The context shuts this service down before it frees the services the
// readers are resumed through, and Runtime::shutdown stops it even earlier,
// right after its own threads: no transfer is left to touch the context once
// it is gone.
class CurlLoop : public asio::execution_context::service {
 public:
  using Transfer = HttpResponse::Transfer;
  static asio::execution_context::id id;

  explicit CurlLoop(asio::io_context& context)
      : asio::execution_context::service(context),
        strand_(asio::make_strand(context)),
        timer_(strand_) {
    global_init();
    multi_ = curl_multi_init();
    share_.reset(curl_share_init());
    if (!multi_ || !share_) throw Error("cannot initialise libcurl");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Connections (and the DNS cache) belong to the multi handle; TLS
    // sessions need the share to outlive each easy handle.
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlLoop() override { stop(); }

  // Any thread. Throws once the loop is stopping.
  void add(const std::shared_ptr<Transfer>& transfer, CurlLoop** slot, std::mutex& slot_mutex) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) throw Error("the runtime is shutting down");
      all_.insert(transfer);
      std::lock_guard transfer_lock(slot_mutex);
      *slot = this;
    }
    on_strand([this, transfer] {
      if (!transfer->prepare(share_.get())) return finish(transfer, CURLE_OUT_OF_MEMORY);
      // A connection keeps this from the transfer that opened it, and may
      // outlive it: the loop is told of every socket libcurl closes.
      curl_easy_setopt(transfer->easy(), CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::close_socket);
      curl_easy_setopt(transfer->easy(), CURLOPT_CLOSESOCKETDATA, this);
      if (curl_multi_add_handle(multi_, transfer->easy()) != CURLM_OK) return finish(transfer, CURLE_FAILED_INIT);
      running_.emplace(transfer->easy(), transfer);
    });
  }

  // Any thread: ends the transfer and closes its connection.
  void remove(std::shared_ptr<Transfer> transfer) {
    on_strand([this, transfer = std::move(transfer)] {
      auto it = transfer->easy() ? running_.find(transfer->easy()) : running_.end();
      if (it == running_.end()) return;
      running_.erase(it);
      // An unfinished transfer's connection is closed, never kept for reuse.
      curl_multi_remove_handle(multi_, transfer->easy());
      finish(transfer, CURLE_ABORTED_BY_CALLBACK);
    });
  }

  // Any thread: a paused transfer reads again.
  void resume(std::shared_ptr<Transfer> transfer) {
    on_strand([this, transfer = std::move(transfer)] {
      if (!transfer->easy()) return;
      transfer->resume_reading();
      collect_done();
    });
  }

  // Strand, inside libcurl: a reader that the transfer woke, resumed once
  // libcurl has returned.
  void woke(std::unique_ptr<ParkedReader> reader) { woken_.push_back(std::move(reader)); }

  // Strand: a socket libcurl just opened. One it closed without telling
  // (a failed connection attempt) may have had the same number; its watch
  // would wait on nothing.
  void socket_opened(curl_socket_t socket) {
    if (auto it = watches_.find(socket); it != watches_.end()) {
      forget_watch(*it->second);
      watches_.erase(it);
    }
  }

  // Fails every transfer, drops their readers' waits and closes every
  // connection. Only while nothing runs the context (its threads have
  // stopped, or it is being destroyed). Idempotent.
  void stop() {
    std::unordered_set<std::shared_ptr<Transfer>> transfers;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      transfers.swap(all_);
    }
    stopped_ = true;
    std::vector<std::unique_ptr<ParkedReader>> parked;
    for (const auto& t : transfers) {
      if (t->easy() && multi_) curl_multi_remove_handle(multi_, t->easy());
      parked.push_back(t->detach());
    }
    running_.clear();
    for (auto& reader : woken_) parked.push_back(std::move(reader));
    woken_.clear();
    for (auto& [socket, watch] : watches_) forget_watch(*watch);
    watches_.clear();
    timer_.cancel();
    if (multi_) {
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
      curl_multi_cleanup(multi_);  // closes the idle connections
      multi_ = nullptr;
    }
    share_.reset();
    // Dropping a wait destroys its coroutine, which may let go of more
    // responses: all of them are detached by now.
    parked.clear();
  }

 private:
  // A socket libcurl waits on.
  struct Watch {
    Watch(const asio::strand<asio::io_context::executor_type>& strand, curl_socket_t s) : descriptor(strand, s) {}
    asio::posix::stream_descriptor descriptor;
    int what = 0;
    bool reading = false, writing = false, gone = false;
  };

  void shutdown() override { stop(); }

  template <class F>
  void on_strand(F f) {
    asio::defer(strand_, [this, f = std::move(f)]() mutable {
      if (stopped_) return;
      f();
      settle();
    });
  }

  void finish(const std::shared_ptr<Transfer>& transfer, CURLcode code) {
    transfer->finish(code);
    std::lock_guard lock(mutex_);
    all_.erase(transfer);
  }

  void act(curl_socket_t socket, int events) {
    drive(socket, events);
    settle();
  }

  void drive(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    collect_done();
  }

  // After each call into libcurl, once it has returned: a time-out it set
  // to "now" is acted on at once (when that very action asks for another,
  // it takes a turn of the loop), and the readers it woke run.
  void settle() {
    if (std::exchange(due_now_, false)) {
      drive(CURL_SOCKET_TIMEOUT, 0);
      if (std::exchange(due_now_, false)) on_strand([this] { act(CURL_SOCKET_TIMEOUT, 0); });
    }
    resume_woken();
  }

  // The readers run on this thread now, one after the other, instead of
  // each taking a turn of the loop; what they ask of the loop is deferred.
  void resume_woken() {
    if (woken_.empty()) return;
    auto readers = std::move(woken_);
    woken_.clear();
    for (auto& reader : readers) reader->resume_here({});
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      auto it = running_.find(easy);
      if (it == running_.end()) continue;
      auto transfer = std::move(it->second);
      running_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      finish(transfer, code);
    }
  }

  void arm(const std::shared_ptr<Watch>& watch) {
    if ((watch->what & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [this, watch](const asio::error_code& ec) { ready(watch, ec, CURL_CSELECT_IN); });
    }
    if ((watch->what & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [this, watch](const asio::error_code& ec) { ready(watch, ec, CURL_CSELECT_OUT); });
    }
  }

  void ready(const std::shared_ptr<Watch>& watch, const asio::error_code& ec, int event) {
    (event == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
    if (ec == asio::error::operation_aborted || watch->gone || stopped_) return;
    const int wanted = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(watch->what & wanted)) return;
    act(watch->descriptor.native_handle(), ec ? CURL_CSELECT_ERR : event);
    if (!watch->gone) arm(watch);
  }

  // The socket is about to be closed (or already was).
  static void forget_watch(Watch& watch) {
    watch.gone = true;
    watch.descriptor.release();
  }

  // Strand (or the loop's stop, when no watch is left).
  static int close_socket(void* self, curl_socket_t socket) {
    auto* loop = static_cast<CurlLoop*>(self);
    if (auto it = loop->watches_.find(socket); it != loop->watches_.end()) {
      forget_watch(*it->second);
      loop->watches_.erase(it);
    }
    return ::close(socket);
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    auto* loop = static_cast<CurlLoop*>(self);
    auto it = loop->watches_.find(socket);
    if (what == CURL_POLL_REMOVE) {
      // A transfer is done with the socket, but its connection may serve the
      // next one: the watch stays registered (one epoll change less each way
      // per request) and waits for nothing until libcurl wants the socket
      // again or closes it.
      if (it != loop->watches_.end()) it->second->what = 0;
      return 0;
    }
    if (it == loop->watches_.end()) {
      it = loop->watches_.emplace(socket, std::make_shared<Watch>(loop->strand_, socket)).first;
    }
    it->second->what = what;
    loop->arm(it->second);
    return 0;
  }

  // libcurl moves its one deadline on nearly every call. A deadline that
  // comes early only makes libcurl look and set the next one, so a timer
  // already due before the new deadline is left alone (no system call), and
  // "now" needs no timer at all.
  //
  // libcurl calls this only from within the loop's own calls into it, each
  // of which settles once libcurl returns: "now" waits for that.
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* loop = static_cast<CurlLoop*>(self);
    loop->due_now_ = timeout_ms == 0;
    if (timeout_ms < 0) {
      if (loop->timer_armed_) loop->timer_.cancel();
      loop->timer_armed_ = false;
      return 0;
    }
    if (timeout_ms == 0) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (loop->timer_armed_ && loop->timer_.expiry() <= deadline) return 0;
    loop->timer_.expires_at(deadline);
    loop->timer_armed_ = true;
    loop->timer_.async_wait([loop](const asio::error_code& ec) {
      if (ec) return;  // moved or cancelled; whoever did so armed it anew
      loop->timer_armed_ = false;
      if (!loop->stopped_) loop->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  bool timer_armed_ = false;  // a wait is pending (the strand's)
  bool due_now_ = false;      // libcurl asked to be called at once (the strand's)
  CURLM* multi_ = nullptr;
  CurlShare share_;
  // The strand's only.
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  std::vector<std::unique_ptr<ParkedReader>> woken_;
  // Under mutex_: every transfer not yet finished, started or not.
  std::mutex mutex_;
  std::unordered_set<std::shared_ptr<Transfer>> all_;
  bool stopping_ = false;
  std::atomic<bool> stopped_{false};
};

asio::execution_context::id CurlLoop::id;

namespace {
// A woken reader: run by the loop once libcurl has returned, or deferred
// where no loop drives the transfer any more.
void hand_over(std::unique_ptr<ParkedReader> reader, CurlLoop* loop) {
  if (!reader) return;
  if (loop)
    loop->woke(std::move(reader));
  else
    reader->resume({});
}
}  // namespace

}  // namespace detail

void stop_http_transfers(asio::execution_context& context) {
  // The loop is only ever made for an io_context, so a context that has one
  // is one.
  if (asio::has_service<detail::CurlLoop>(context))
    asio::use_service<detail::CurlLoop>(static_cast<asio::io_context&>(context)).stop();
}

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

template <class Ready>
asio::awaitable<void> HttpResponse::Transfer::wait_until(Ready ready) {
  {
    std::lock_guard lock(mutex_);
    if (ready()) co_return;
  }
  auto initiation = [this, &ready](auto handler) {
    using Handler = decltype(handler);
    std::unique_lock lock(mutex_);
    if (ready()) {
      lock.unlock();
      detail::ParkedHandler<Handler>(std::move(handler)).resume({});
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->abort_wait();
      });
    }
    parked_ = std::make_unique<detail::ParkedHandler<Handler>>(std::move(handler));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code)>(std::move(initiation),
                                                                                        asio::use_awaitable);
}

void HttpResponse::Transfer::abort_wait() {
  std::unique_ptr<detail::ParkedReader> parked;
  {
    std::lock_guard lock(mutex_);
    parked = std::move(parked_);
  }
  if (parked) parked->resume(asio::error::operation_aborted);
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
        if (paused_ && !resume_asked_ && loop_) {
          resume_asked_ = true;
          loop_->resume(self);
        }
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
    error_ = detail::make_error((head_ready_ ? "reading the response from " : "request to ") + url_text + " failed",
                                "the request was cancelled");
  }
  return std::move(parked_);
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
    error_ = error;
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
  curl_easy_pause(easy_.get(), CURLPAUSE_CONT);  // may hand over the held piece right away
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
    t->incoming_.emplace_back(std::string(detail::trim(line.substr(0, colon))),
                              std::string(detail::trim(line.substr(colon + 1))));
  } else if (auto folded = detail::trim(line);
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
                      [](const auto& header) { return detail::iequals(header.first, "Location"); });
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
  std::unique_ptr<detail::ParkedReader> reader;
  detail::CurlLoop* loop = nullptr;
  {
    std::lock_guard lock(t->mutex_);
    if (t->cancelled_) return 0;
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
