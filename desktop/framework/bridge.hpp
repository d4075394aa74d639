#pragma once
// What a call from the page looks like to the code that answers it. The
// page invokes a command or a framework operation by name with one JSON
// object of arguments and gets a promise; the answer comes back through
// `Reply`, and a command that streams sends on the `Channel` objects the
// page passed inside its arguments. Both may be used from any thread: they
// hop to the main thread themselves.
//
// In the page (the bridge object exists only on the application's pages):
//   const b = window.__HALVANE_BRIDGE__;
//   await b.invoke("agents", {});                 // resolves with the result
//   const id = b.channel(message => { ... });     // messages arrive in order
//   b.invoke("send", {..., onEvent: b.marker(id)});
//   b.unchannel(id);
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace halvane::framework {

class Outbox;

// Answers one call, once; later answers are ignored. A call whose every
// Reply copy is dropped unanswered is rejected with "the call ended without
// an answer", so the page's promise never hangs.
class Reply {
 public:
  struct State;
  Reply() = default;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void ok(const nlohmann::ordered_json& value) const;
  void fail(const std::string& text) const;

 private:
  std::shared_ptr<State> state_;
};

// Sends JSON texts to one channel of the page that made it, in the order
// sent. False once that page is gone (reloaded, navigated, crashed).
// What offering a message to a channel came to.
enum class Offer { queued, full, gone };

class Channel {
 public:
  Channel(std::shared_ptr<Outbox> outbox, std::uint64_t page, std::uint32_t id)
      : outbox_(std::move(outbox)), page_(page), id_(id) {}
  bool send(std::string json) const;
  // Queues the message unless the page's queue is full (the message stays
  // with the caller then) or the page is gone.
  Offer offer(std::string& json) const;
  // Calls `wake` once offering may succeed again (any thread).
  void when_room(std::function<void()> wake) const;
  std::uint32_t id() const { return id_; }

 private:
  std::shared_ptr<Outbox> outbox_;
  std::uint64_t page_;
  std::uint32_t id_;
};

struct Call {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  // The page load the call came from; the view counts its loads, so what a
  // page names (its stream ids) can be kept apart from the page before.
  std::uint64_t page = 0;
  // The channel that a value of the arguments names ("__CHANNEL__:7");
  // nothing for any other value.
  std::function<std::optional<Channel>(const nlohmann::json&)> channel;
  Reply reply;
};

// The application's commands: starts the call and answers true, or false
// for a name it does not know (the framework then rejects the call). Runs on
// the main thread and must not wait there.
using CommandHandler = std::function<bool(Call call)>;

// One framework operation ("plugin:…"); runs on the main thread only after
// the grant check has let the call through.
using Operation = std::function<void(Call call)>;

// The marker under which a channel travels inside the arguments.
inline constexpr const char* channel_marker = "__CHANNEL__:";

}  // namespace halvane::framework
