#pragma once
// Inside the framework: the queue of channel messages on their way into the
// page, and the state behind a Reply. Other threads only queue and mark;
// the web view is touched on the main thread, reached through an idle
// source on the default main context.
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/framework/bridge.hpp"

namespace halvane::framework {

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  // Messages queued for the page and not yet handed to it. A sender that
  // finds the queue full waits for room (when_room), so a page that takes
  // its messages slowly slows whoever produces them.
  static constexpr std::size_t capacity = 512;

  // Any thread. False when `page` is no longer the page in the view. Takes
  // the message whatever the queue holds.
  bool send(std::uint64_t page, std::uint32_t id, std::string json);
  // Any thread. As send, but a full queue leaves `json` untouched.
  Offer offer(std::uint64_t page, std::uint32_t id, std::string& json);
  // Any thread. Calls `wake` once there is room, the page is gone or the
  // outbox closed: now, on the calling thread, when that holds already,
  // else on the main thread after the next flush.
  void when_room(std::uint64_t page, std::function<void()> wake);
  std::uint64_t page() const { return page_.load(); }

  // Main thread only.
  void attach(WebKitWebView* view) { view_ = view; }
  void close();
  // A new page has replaced the old one: its channels are gone.
  void new_page();
  // Hands everything queued to the page, in order.
  void flush();

 private:
  struct Item {
    std::uint64_t page;
    std::uint32_t id;
    std::string json;
  };
  std::mutex mutex_;
  // Wakes all waiters, after `mutex_` is released.
  void wake(std::vector<std::function<void()>> waiters);
  bool room(std::uint64_t page) const;  // under mutex_

  std::deque<Item> items_;
  std::vector<std::function<void()>> waiters_;
  bool scheduled_ = false;
  bool closed_ = false;
  std::atomic<std::uint64_t> page_{0};
  WebKitWebView* view_ = nullptr;
};

struct Reply::State {
  State(std::shared_ptr<Outbox> outbox, WebKitScriptMessageReply* reply, JSCContext* context);
  ~State();
  // Any thread; the first call wins.
  void finish(bool ok, std::string text);

  std::shared_ptr<Outbox> outbox;
  WebKitScriptMessageReply* reply;  // owned until finish hands it over
  JSCContext* context;
  std::atomic<bool> answered{false};
};

}  // namespace halvane::framework
