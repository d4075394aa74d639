#pragma once
// The inside of the HTTP client: one transfer (one easy handle: the head,
// the body, pausing and resuming, its failure), shared by its HttpResponse
// and the libcurl loop that drives every transfer of an io_context
// (curl_loop.hpp). The body reaches the reader one of two ways: straight
// into the sink of a reader waiting in a sink read (read_some, read_into,
// read_while), or else through a buffer under the lock, from which
// next_chunk() and the next sink read take it. A reader that falls behind
// lets that buffer fill, which pauses the transfer, which stops the socket
// reads and so the server.
//
// What keeps the reader's thread and the loop's strand apart (all under
// mutex_):
// - parked_ (the suspended reader) is taken exactly once, by whoever resumes
//   it: the loop (body, head, end), abort_wait (the reader's task aborted)
//   or detach (shutdown, which drops it). Taking it and seeing the state
//   happen under one lock, as do parking and checking the state: a piece
//   that comes as the reader parks is either seen by the reader or wakes it.
// - sink_ is set only while its reader is parked, or handed to the loop to
//   be resumed (SinkWake) and not yet run. The loop calls it only on its
//   strand, outside the lock, with delivering_ set; while delivering_ is set
//   nobody resumes the reader (abort_wait leaves abort_pending_ for the
//   loop). Everything that lets the reader run, or drops it, clears sink_
//   first: the reader's frame, and its sink, are never used after.
// - While sink_ is set body_ is empty, so pieces keep their order.
// - error_ is written once: the first failure stays (a sink's exception,
//   libcurl's end, shutdown). A read reports the sink's failure before
//   anything else, then a cancellation, then what is held, then the end or
//   the error. Once a read has thrown, every later one throws the same.
#include <curl/curl.h>

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/executor.hpp"
#include "runtime/http_client.hpp"

namespace halvane::runtime {

namespace detail {

class CurlLoop;

// A suspended wait of the response's reader, resumed once on its own
// executor: deferred, or dispatched where the caller is already on that
// executor's thread and outside every libcurl call (the loop, once libcurl
// has returned), which saves a turn of the event loop per piece.
using ParkedReader = Parked<asio::error_code>;

struct CurlEasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlShareFree {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareFree>;

std::exception_ptr make_error(const std::string& context, const std::string& cause);
std::string shown_url(std::string_view url);

}  // namespace detail

struct HttpResponse::Transfer : std::enable_shared_from_this<HttpResponse::Transfer> {
  Transfer(HttpRequest r, const HttpClientOptions& o);
  ~Transfer();

  const HttpRequest request;
  const HttpClientOptions options;
  const std::string url_text;

  // The head: written once before head_ready is set (under the lock), read
  // by the reader only after it saw head_ready.
  int status = 0;
  HttpHeaders headers;
  std::string effective_url;

  // ---- the reader's side --------------------------------------------------
  // Hands the transfer to the loop of the executor's io_context.
  void start(const asio::any_io_executor& executor);
  // Until the head is in; throws the transfer's failure.
  asio::awaitable<void> head();
  asio::awaitable<std::optional<std::string>> next_chunk();
  // What a sink read gives the pieces to: a sink, or a gate (which may end
  // the read).
  struct Taker {
    const BodySink* sink = nullptr;
    const BodyGate* gate = nullptr;
    explicit operator bool() const { return sink || gate; }
    // Whether it takes more in this read.
    bool operator()(std::string_view piece) const {
      if (gate) return (*gate)(piece);
      (*sink)(piece);
      return true;
    }
  };
  // Every sink read: read_some (until_end false), read_into and read_while.
  // With until_end, true when the gate ended the read, false at the end.
  asio::awaitable<bool> read_to(Taker taker, std::size_t max_bytes, bool until_end);
  void cancel();

  // ---- the loop's side (on its strand) ------------------------------------
  // Builds the easy handle; false when libcurl has no memory for it.
  bool prepare(CURLSH* shared);
  CURL* easy() const { return easy_.get(); }
  // The transfer ended with `code` (it is out of the multi handle by now).
  void finish(CURLcode code);
  // Lets a paused transfer read again.
  void resume_reading();
  // At shutdown: fails the transfer and gives up the reader's wait (dropped,
  // not resumed: nothing runs any more).
  std::unique_ptr<detail::ParkedReader> detach();

 private:
  struct SinkWake;

  // Parks the reader until ready() holds (both read under the lock);
  // park() runs under the same lock as the reader parks.
  template <class Ready, class Park>
  asio::awaitable<void> wait_until(Ready ready, Park park);
  template <class Ready>
  asio::awaitable<void> wait_until(Ready ready) {
    return wait_until(std::move(ready), [] {});
  }
  void abort_wait();
  // Takes the parked reader, and lets its sink go; resume it after unlocking.
  std::unique_ptr<detail::ParkedReader> wake_locked() {
    sink_ = {};
    return std::move(parked_);
  }
  void release_sink();
  // A paused transfer reads again once the reader has taken what was held.
  void resume_when_paused_locked();
  // Gives the parked reader's sink one piece (the loop's strand); libcurl's
  // answer for it.
  size_t deliver(const char* data, size_t n, std::unique_lock<std::mutex>& lock);

  bool is_final_head() const;
  void publish_head();
  std::exception_ptr failure_of(CURLcode code);

  static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address);
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);

  // The loop's strand only. The easy handle goes first: it uses the others.
  detail::CurlShare private_share_;  // for transfers with their own addresses
  detail::CurlSlist header_list_, resolve_list_;
  detail::CurlEasy easy_;
  HttpHeaders incoming_;             // headers of the response being received
  char error_buffer_[CURL_ERROR_SIZE] = {};

  // Under mutex_.
  std::mutex mutex_;
  detail::CurlLoop* loop_ = nullptr;  // null before start and after the end
  std::unique_ptr<detail::ParkedReader> parked_;
  std::deque<std::string> body_;      // arrived, not yet read
  std::size_t held_ = 0;              // bytes in body_
  std::exception_ptr error_;          // how the transfer failed
  bool head_ready_ = false;
  bool done_ = false;                 // no more body will come
  bool paused_ = false;               // libcurl holds a piece for later
  bool resume_asked_ = false;
  bool cancelled_ = false;
  // The parked reader's sink and what it still takes in this wait.
  Taker sink_;
  std::size_t sink_room_ = 0;
  bool sink_until_end_ = false;  // the reader wakes only at the end, or as its gate closes
  std::size_t delivered_ = 0;     // bytes its sink took in this wait
  bool gate_closed_ = false;      // its gate ended this wait
  bool delivering_ = false;       // the loop is inside the sink
  bool abort_pending_ = false;    // the reader's task aborted meanwhile
  bool sink_failed_ = false;      // error_ is the sink's exception

  // The reader's only.
  bool ended_ = false;
  std::exception_ptr failure_;
  // Pieces taken from body_ for the sink. Kept, not made per read: a deque
  // allocates its map and a first node as it is made.
  std::deque<std::string> handing_;
};

}  // namespace halvane::runtime
