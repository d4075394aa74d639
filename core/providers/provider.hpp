#pragma once
// The one interface every model connection is used through.
//
// Chat contract: `chat` sends one request for the model and streams
// "thinking", "delta" and "tool_call" events in the order of the reply, then
// at most one "done" with the token counts the service reported, and returns.
// A failure (no request, an unsuccessful status, an error inside the stream,
// an unreadable or cut-off body) is thrown as the error; no "error" event is
// ever sent, and events sent before stay sent. Each send waits while the
// receiver's queue is full; when the receiver is gone the provider stops
// reading and returns normally. The sender is released when chat ends.
#include <memory>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/channel.hpp"
#include "types/chat.hpp"
#include "types/event.hpp"
#include "types/model.hpp"

namespace halvane::providers {

using EventSender = runtime::Sender<types::ChatEvent>;

// Shared by the registry and every task that uses it; no operation changes
// the provider, so any number may run at once.
//
// The three operations hold the provider alive from their start until they
// end, so whoever started one may drop their handle meanwhile (a replaced
// registry, a step whose caller went away); each runs the provider's own
// *_impl. A provider that no shared handle owns (one inside another) is held
// by its owner.
class Provider : public std::enable_shared_from_this<Provider> {
 public:
  virtual ~Provider() = default;

  virtual const std::string& id() const = 0;
  virtual types::ProviderKind kind() const = 0;
  virtual const std::string& label() const = 0;
  // Never fails: problems become a status with online false and an error.
  asio::awaitable<types::ProviderStatus> health() const { return kept_alive(health_impl()); }
  asio::awaitable<std::vector<types::ModelInfo>> models() const { return kept_alive(models_impl()); }
  // `model` is the model part of a ModelRef; the pinned model of the request
  // plays no part here.
  asio::awaitable<void> chat(std::string model, types::ChatRequest request, EventSender events) const {
    return kept_alive(chat_impl(std::move(model), std::move(request), std::move(events)));
  }

 protected:
  virtual asio::awaitable<types::ProviderStatus> health_impl() const = 0;
  virtual asio::awaitable<std::vector<types::ModelInfo>> models_impl() const = 0;
  virtual asio::awaitable<void> chat_impl(std::string model, types::ChatRequest request,
                                          EventSender events) const = 0;

 private:
  template <class T>
  asio::awaitable<T> kept_alive(asio::awaitable<T> op) const {
    return held(weak_from_this().lock(), std::move(op));
  }

  template <class T>
  static asio::awaitable<T> held(std::shared_ptr<const Provider> self, asio::awaitable<T> op) {
    (void)self;
    if constexpr (std::is_void_v<T>)
      co_await std::move(op);
    else
      co_return co_await std::move(op);
  }
};

using ProviderPtr = std::shared_ptr<const Provider>;

// Sends one event, waiting while the receiver's queue is full; false once the
// receiver has gone away, which ends the chat without an error.
asio::awaitable<bool> deliver(EventSender& events, types::ChatEvent event);

}  // namespace halvane::providers
