#include "runtime/curl_loop.hpp"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "runtime/task.hpp"
#include "runtime/wake.hpp"
#include "util/error.hpp"

namespace halvane::runtime {

namespace detail {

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

}  // namespace

asio::execution_context::id CurlLoop::id;

// A socket libcurl waits on.
struct CurlLoop::Watch {
  Watch(const Plain& executor, curl_socket_t s) : descriptor(executor, s) {}
  // On the context's own executor type rather than any_io_executor: every
  // wait then tracks work and hands its completion on directly, without a
  // type-erased executor copied onto the heap per wait.
  asio::posix::basic_stream_descriptor<Plain> descriptor;
  int what = 0;
  bool reading = false, writing = false, gone = false;
  // Asio's reactor never drops write interest from a descriptor once it has
  // waited to write, and renews it with every read wait: on a writable
  // socket (always, once the request is sent) each read wait then yields a
  // spurious write event, a turn of the reactor per streamed event.
  bool wrote = false;
};

template <class F>
void CurlLoop::on_strand(F f) {
  auto step = [this, f = std::move(f)]() mutable {
    if (stopped_) return;
    f();
    settle();
  };
  if (strand_)
    asio::defer(*strand_, std::move(step));
  else
    asio::defer(executor_, std::move(step));
}

template <class Start, class Handler>
void CurlLoop::serialised(Start start, Handler handler) {
  if (strand_)
    start(asio::bind_executor(*strand_, std::move(handler)));
  else
    start(std::move(handler));
}

CurlLoop::CurlLoop(asio::io_context& context)
    : asio::execution_context::service(context),
      executor_(context.get_executor()),
      timer_(executor_) {
  if (!runs_on_one_thread(context)) strand_.emplace(asio::make_strand(executor_));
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

CurlLoop::~CurlLoop() { stop(); }

void CurlLoop::add(const std::shared_ptr<Transfer>& transfer, CurlLoop** slot, std::mutex& slot_mutex) {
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

void CurlLoop::remove(std::shared_ptr<Transfer> transfer) {
  on_strand([this, transfer = std::move(transfer)] {
    auto it = transfer->easy() ? running_.find(transfer->easy()) : running_.end();
    if (it == running_.end()) return;
    running_.erase(it);
    // An unfinished transfer's connection is closed, never kept for reuse.
    curl_multi_remove_handle(multi_, transfer->easy());
    finish(transfer, CURLE_ABORTED_BY_CALLBACK);
  });
}

void CurlLoop::resume(std::shared_ptr<Transfer> transfer) {
  on_strand([this, transfer = std::move(transfer)] {
    if (!transfer->easy()) return;
    transfer->resume_reading();
    collect_done();
  });
}

void CurlLoop::socket_opened(curl_socket_t socket) {
  if (auto it = watches_.find(socket); it != watches_.end()) {
    forget_watch(*it->second);
    watches_.erase(it);
  }
}

void CurlLoop::stop() {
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

void CurlLoop::finish(const std::shared_ptr<Transfer>& transfer, CURLcode code) {
  transfer->finish(code);
  std::lock_guard lock(mutex_);
  all_.erase(transfer);
}

void CurlLoop::act(curl_socket_t socket, int events) {
  drive(socket, events);
  settle();
}

void CurlLoop::drive(curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, socket, events, &running);
  collect_done();
}

// After each call into libcurl, once it has returned: a time-out it set
// to "now" is acted on at once (when that very action asks for another,
// it takes a turn of the loop), and the readers it woke run.
void CurlLoop::settle() {
  if (std::exchange(due_now_, false)) {
    drive(CURL_SOCKET_TIMEOUT, 0);
    if (std::exchange(due_now_, false)) on_strand([this] { act(CURL_SOCKET_TIMEOUT, 0); });
  }
  resume_woken();
}

// The readers run on this thread now, one after the other, instead of
// each taking a turn of the loop; what they ask of the loop is deferred.
void CurlLoop::resume_woken() {
  if (woken_.empty()) return;
  auto readers = std::move(woken_);
  woken_.clear();
  for (auto& reader : readers) reader->resume(Resume::dispatched, {});
}

void CurlLoop::collect_done() {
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

void CurlLoop::arm(const std::shared_ptr<Watch>& watch) {
  if ((watch->what & CURL_POLL_IN) && !watch->reading) {
    watch->reading = true;
    serialised(
        [&](auto handler) {
          watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
        },
        [this, watch](const asio::error_code& ec) { ready(watch, ec, CURL_CSELECT_IN); });
  }
  if ((watch->what & CURL_POLL_OUT) && !watch->writing) {
    watch->writing = true;
    watch->wrote = true;
    serialised(
        [&](auto handler) {
          watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write, std::move(handler));
        },
        [this, watch](const asio::error_code& ec) { ready(watch, ec, CURL_CSELECT_OUT); });
  }
}

void CurlLoop::ready(const std::shared_ptr<Watch>& watch, const asio::error_code& ec, int event) {
  const ResumeAtStepEnd step;
  (event == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
  if (ec == asio::error::operation_aborted || watch->gone || stopped_) return;
  const int wanted = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if (!(watch->what & wanted)) return;
  act(watch->descriptor.native_handle(), ec ? CURL_CSELECT_ERR : event);
  if (!watch->gone) arm(watch);
}

// The socket is about to be closed (or already was).
void CurlLoop::forget_watch(Watch& watch) {
  watch.gone = true;
  watch.descriptor.release();
}

// Strand (or the loop's stop, when no watch is left).
int CurlLoop::close_socket(void* self, curl_socket_t socket) {
  auto* loop = static_cast<CurlLoop*>(self);
  if (auto it = loop->watches_.find(socket); it != loop->watches_.end()) {
    forget_watch(*it->second);
    loop->watches_.erase(it);
  }
  return ::close(socket);
}

int CurlLoop::on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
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
  if (it != loop->watches_.end() && it->second->wrote && !(what & CURL_POLL_OUT)) {
    // Done writing (the request is sent): the socket is registered anew for
    // reading alone, which its waits for the reply then keep.
    forget_watch(*it->second);
    loop->watches_.erase(it);
    it = loop->watches_.end();
  }
  if (it == loop->watches_.end()) {
    it = loop->watches_.emplace(socket, std::make_shared<Watch>(loop->executor_, socket)).first;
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
int CurlLoop::on_timer(CURLM*, long timeout_ms, void* self) {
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
  loop->serialised([loop](auto handler) { loop->timer_.async_wait(std::move(handler)); },
                   [loop](const asio::error_code& ec) {
                     if (ec) return;  // moved or cancelled; whoever did so armed it anew
                     loop->timer_armed_ = false;
                     if (!loop->stopped_) loop->act(CURL_SOCKET_TIMEOUT, 0);
                   });
  return 0;
}

}  // namespace detail

void stop_http_transfers(asio::execution_context& context) {
  // The loop is only ever made for an io_context, so a context that has one
  // is one.
  if (asio::has_service<detail::CurlLoop>(context))
    asio::use_service<detail::CurlLoop>(static_cast<asio::io_context&>(context)).stop();
}

}  // namespace halvane::runtime
