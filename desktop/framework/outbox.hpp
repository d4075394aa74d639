#pragma once
// Inside the framework: the queue of channel messages on their way into the
// page, and the state behind a Reply. Other threads only queue and mark;
// the web view is touched on the main thread, reached through an idle
// source on the default main context.
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/framework/bridge.hpp"

namespace halvane::framework {

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  // Any thread. False when `page` is no longer the page in the view.
  bool send(std::uint64_t page, std::uint32_t id, std::string json);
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
  std::deque<Item> items_;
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
