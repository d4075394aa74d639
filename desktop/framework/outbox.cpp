#include "desktop/framework/outbox.hpp"

#include <utility>
#include <vector>

#include "desktop/framework/navigation.hpp"

namespace halvane::framework {

namespace {

// Larger batches are split so that one script stays a reasonable size.
constexpr std::size_t batch_bytes = 1u << 20;

// Queues `fn` on the default main context, which the main thread runs.
// Not g_main_context_invoke: while the main loop is between iterations,
// that runs the function at once on the calling thread, which may be a
// worker of the runtime.
void on_main_thread(GSourceFunc fn, gpointer data) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, fn, data, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

gboolean flush_outbox(gpointer data) {
  auto* outbox = static_cast<std::shared_ptr<Outbox>*>(data);
  (*outbox)->flush();
  delete outbox;
  return G_SOURCE_REMOVE;
}

struct Answer {
  std::shared_ptr<Outbox> outbox;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool ok;
  std::string text;
};

gboolean deliver_answer(gpointer data) {
  auto* a = static_cast<Answer*>(data);
  // Channel messages sent before the answer reach the page before it.
  if (a->outbox) a->outbox->flush();
  if (a->ok) {
    JSCValue* value = jsc_value_new_string(a->context, a->text.c_str());
    webkit_script_message_reply_return_value(a->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(a->reply, a->text.c_str());
  }
  webkit_script_message_reply_unref(a->reply);
  g_object_unref(a->context);
  delete a;
  return G_SOURCE_REMOVE;
}

}  // namespace

bool Outbox::send(std::uint64_t page, std::uint32_t id, std::string json) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || page != page_.load()) return false;
    items_.push_back({page, id, std::move(json)});
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (schedule) on_main_thread(flush_outbox, new std::shared_ptr<Outbox>(shared_from_this()));
  return true;
}

Offer Outbox::offer(std::uint64_t page, std::uint32_t id, std::string& json) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || page != page_.load()) return Offer::gone;
    if (items_.size() >= capacity) return Offer::full;
    items_.push_back({page, id, std::move(json)});
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (schedule) on_main_thread(flush_outbox, new std::shared_ptr<Outbox>(shared_from_this()));
  return Offer::queued;
}

bool Outbox::room(std::uint64_t page) const {
  return closed_ || page != page_.load() || items_.size() < capacity;
}

void Outbox::when_room(std::uint64_t page, std::function<void()> wake_up) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock that flush takes: a flush either ran before
    // (and there is room now) or will find this waiter.
    if (!room(page)) {
      waiters_.push_back(std::move(wake_up));
      return;
    }
  }
  wake_up();
}

void Outbox::wake(std::vector<std::function<void()>> waiters) {
  for (auto& w : waiters) w();
}

void Outbox::close() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    view_ = nullptr;
    waiters.swap(waiters_);
  }
  wake(std::move(waiters));
}

void Outbox::new_page() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    page_.fetch_add(1);
    items_.clear();
    waiters.swap(waiters_);
  }
  wake(std::move(waiters));
}

void Outbox::flush() {
  std::deque<Item> items;
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    items.swap(items_);
    waiters.swap(waiters_);
    scheduled_ = false;
  }
  // The queue is empty now: whoever waited for room may go on, whether or
  // not a view takes the messages.
  wake(std::move(waiters));
  if (!view_ || items.empty()) return;
  const char* uri = webkit_web_view_get_uri(view_);
  // Only our own page holds the bridge; nothing is handed to any other.
  if (!uri || !on_app_origin(uri)) return;
  std::uint64_t current = page_.load();
  std::string script;
  auto begin = [&] { script = "window.__HALVANE_BRIDGE__.deliver(["; };
  auto end = [&] {
    script += "]]])";
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    script.clear();
  };
  std::int64_t open_id = -1;
  for (Item& item : items) {
    if (item.page != current) continue;
    if (!script.empty() && script.size() > batch_bytes) {
      end();
      open_id = -1;
    }
    if (script.empty()) begin();
    if (open_id != item.id) {
      if (open_id >= 0) script += "]],";
      script += "[" + std::to_string(item.id) + ",[";
      open_id = item.id;
    } else {
      script += ",";
    }
    // Each message goes in as a string literal that the page parses: its
    // text can never become script.
    script += nlohmann::json(std::move(item.json)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
  if (!script.empty()) end();
}

void post_to_main(std::function<void()> fn) {
  on_main_thread(
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)));
}

Reply::State::State(std::shared_ptr<Outbox> o, WebKitScriptMessageReply* r, JSCContext* c)
    : outbox(std::move(o)), reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}

Reply::State::~State() { finish(false, "the call ended without an answer"); }

void Reply::State::finish(bool ok, std::string text) {
  if (answered.exchange(true)) return;
  auto* a = new Answer{outbox, reply, context, ok, std::move(text)};
  reply = nullptr;
  context = nullptr;
  on_main_thread(deliver_answer, a);
}

void Reply::ok(const nlohmann::ordered_json& value) const {
  if (state_) state_->finish(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Reply::fail(const std::string& text) const {
  if (state_) state_->finish(false, text);
}

bool Channel::send(std::string json) const { return outbox_ && outbox_->send(page_, id_, std::move(json)); }

Offer Channel::offer(std::string& json) const { return outbox_ ? outbox_->offer(page_, id_, json) : Offer::gone; }

void Channel::when_room(std::function<void()> wake) const {
  if (!outbox_) {
    wake();
    return;
  }
  outbox_->when_room(page_, std::move(wake));
}

}  // namespace halvane::framework
