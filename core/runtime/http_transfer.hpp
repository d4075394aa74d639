#pragma once
// The inside of the HTTP client: one transfer (one easy handle: the head,
// the body, pausing and resuming, its failure), shared by its HttpResponse
// and the libcurl loop that drives every transfer of an io_context
// (curl_loop.hpp). The body goes to the reader through a buffer under a
// lock; a reader that falls behind pauses the transfer, which stops the
// socket reads and so the server.
#include <curl/curl.h>

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution_context.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/http_client.hpp"

namespace halvane::runtime {

namespace detail {

class CurlLoop;

// A suspended wait of the response's reader, resumed once on its own
// executor: deferred, or run at once where the caller is already on that
// executor's thread and outside every libcurl call (the loop, once libcurl
// has returned), which saves a turn of the event loop per piece.
class ParkedReader {
 public:
  virtual ~ParkedReader() = default;
  virtual void resume(asio::error_code ec) = 0;
  virtual void resume_here(asio::error_code ec) = 0;
};

template <class Handler>
class ParkedHandler final : public ParkedReader {
 public:
  explicit ParkedHandler(Handler handler) : handler_(std::move(handler)) {}
  // The executor is taken before call() moves the handler away.
  void resume(asio::error_code ec) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::defer(executor, call(ec));
  }
  void resume_here(asio::error_code ec) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::dispatch(executor, call(ec));
  }

 private:
  auto call(asio::error_code ec) {
    return [handler = std::move(handler_), ec]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    };
  }
  Handler handler_;
};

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
  template <class Ready>
  asio::awaitable<void> wait_until(Ready ready);
  void abort_wait();
  // Takes the parked reader; resume it after unlocking.
  std::unique_ptr<detail::ParkedReader> wake_locked() { return std::move(parked_); }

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

  // The reader's only.
  bool ended_ = false;
  std::exception_ptr failure_;
};

}  // namespace halvane::runtime
