#pragma once
// The libcurl event loop of an io_context: its one multi handle, driven from
// the loop itself through libcurl's socket and timer callbacks (Asio waits
// on the sockets and on one timer), with no thread of its own. Transfers
// (http_transfer.hpp) are added to it and told when they end.
//
// Everything that touches the multi handle (and the easy handles in it) runs
// on the loop's strand (the context itself where one thread runs it); other
// threads only post to it. The context shuts
// this service down before it frees the services the readers are resumed
// through, and Runtime::shutdown stops it even earlier, right after its own
// threads: no transfer is left to touch the context once it is gone.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/strand.hpp>

#include "runtime/http_transfer.hpp"

namespace halvane::runtime::detail {

class CurlLoop : public asio::execution_context::service {
 public:
  using Transfer = HttpResponse::Transfer;
  static asio::execution_context::id id;

  explicit CurlLoop(asio::io_context& context);
  ~CurlLoop() override;

  // Any thread. Throws once the loop is stopping. Sets *slot (under
  // slot_mutex) to this loop.
  void add(const std::shared_ptr<Transfer>& transfer, CurlLoop** slot, std::mutex& slot_mutex);
  // Any thread: ends the transfer and closes its connection.
  void remove(std::shared_ptr<Transfer> transfer);
  // Any thread: a paused transfer reads again.
  void resume(std::shared_ptr<Transfer> transfer);

  // Strand, inside libcurl: a reader that the transfer woke, resumed once
  // libcurl has returned.
  void woke(std::unique_ptr<ParkedReader> reader) { woken_.push_back(std::move(reader)); }

  // Strand: a socket libcurl just opened. One it closed without telling
  // (a failed connection attempt) may have had the same number; its watch
  // would wait on nothing.
  void socket_opened(curl_socket_t socket);

  // Fails every transfer, drops their readers' waits and closes every
  // connection. Only while nothing runs the context (its threads have
  // stopped, or it is being destroyed). Idempotent.
  void stop();

 private:
  struct Watch;  // a socket libcurl waits on

  void shutdown() override { stop(); }

  template <class F>
  void on_strand(F f);
  // Starts a wait whose completion runs on the strand.
  template <class Start, class Handler>
  void serialised(Start start, Handler handler);
  void finish(const std::shared_ptr<Transfer>& transfer, CURLcode code);
  // One call into libcurl for `socket` (or its time-out), then settle().
  void act(curl_socket_t socket, int events);
  void drive(curl_socket_t socket, int events);
  void settle();
  void resume_woken();
  void collect_done();
  void arm(const std::shared_ptr<Watch>& watch);
  void ready(const std::shared_ptr<Watch>& watch, const asio::error_code& ec, int event);

  static void forget_watch(Watch& watch);
  static int close_socket(void* self, curl_socket_t socket);
  static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*);
  static int on_timer(CURLM*, long timeout_ms, void* self);

  using Plain = asio::io_context::executor_type;
  using Strand = asio::strand<Plain>;
  Plain executor_;
  // Only where several threads run the context: with one, its handlers
  // never overlap anyway, and a strand would cost a lock and a hand-over on
  // every socket event.
  std::optional<Strand> strand_;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Plain> timer_;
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

}  // namespace halvane::runtime::detail
