#include "desktop/shell/streams.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace halvane::shell {

// How the producer ended, for the forwarder once the queue has closed.
struct StreamEnd {
  std::mutex mutex;
  bool cancelled = false;
  bool finished = false;
  std::string failure;  // empty when the job returned

  void finish(std::string text) {
    std::lock_guard lock(mutex);
    finished = true;
    failure = std::move(text);
  }
  bool was_cancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
  // The text of the closing "error" event, if the page is owed one: not for
  // a cancelled stream, nor for a producer that never finished (the runtime
  // went away with it).
  std::optional<std::string> owed_error() {
    std::lock_guard lock(mutex);
    if (cancelled || !finished) return std::nullopt;
    return failure.empty() ? std::string(unfinished_turn_text) : failure;
  }
};

namespace {

void remove_entry(AppState& state, StreamKey key, std::uint64_t serial) {
  StreamEntry removed;  // dropped after unlocking, without aborting its task
  std::lock_guard lock(state.streams_mutex);
  auto it = state.streams.find(key);
  if (it == state.streams.end()) return;
  auto& entries = it->second;
  auto own = std::find_if(entries.begin(), entries.end(), [&](const StreamEntry& e) { return e.serial == serial; });
  if (own == entries.end()) return;
  removed = std::move(*own);
  entries.erase(own);
  if (entries.empty()) state.streams.erase(it);
}

}  // namespace

void spawn_stream(const std::shared_ptr<AppState>& state, StreamKey key, EventChannel channel, StreamJob job) {
  auto [sender, receiver] = runtime::channel<types::ChatEvent>(stream_capacity);
  engine::Engine engine = state->engine;
  auto end = std::make_shared<StreamEnd>();

  auto produce = [id = key.id, engine, end, job = std::move(job),
                  sender = std::move(sender)]() mutable -> asio::awaitable<void> {
    // The queue closes only when this copy goes too, so the outcome is
    // recorded before the forwarder can see the end.
    runtime::Sender<types::ChatEvent> held = sender;
    std::string failure;
    try {
      co_await job(engine, std::move(sender));
    } catch (const std::exception& e) {
      failure = error_text(e);
      if (failure.empty()) failure = "the reply failed";
      if (!end->was_cancelled()) log::warning("stream " + std::to_string(id) + " failed: " + failure);
    }
    end->finish(std::move(failure));
  };
  runtime::Task<void> producer = runtime::spawn(state->executor, std::move(produce));
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(state->streams_mutex);
    serial = ++state->stream_serial;
    state->streams[key].push_back(StreamEntry{serial, producer.abort_handle(), end});
  }

  auto forward = [key, serial, state, end, producer = producer.abort_handle(), channel = std::move(channel),
                  receiver = std::move(receiver)]() mutable -> asio::awaitable<void> {
    auto deliver = [&](const std::string& json) -> asio::awaitable<bool> {
      try {
        co_return co_await channel(json);
      } catch (const std::exception&) {
        co_return false;
      }
    };
    bool answered = false;  // "done" or "error" went out
    bool open = true;
    for (;;) {
      std::optional<types::ChatEvent> event = co_await receiver.recv();
      if (!event) break;
      answered = answered || event->is<types::ChatEvent::Done>() || event->is<types::ChatEvent::Error>();
      std::string json;
      try {
        json = event->serialize();
      } catch (const std::exception&) {
        open = false;
        break;
      }
      if (!co_await deliver(json)) {
        open = false;
        break;
      }
    }
    if (open && !answered) {
      if (std::optional<std::string> text = end->owed_error()) {
        types::ChatEvent closing = types::ChatEvent::Error{std::move(*text)};
        co_await deliver(closing.serialize());
      }
    }
    // Nobody can see a stream whose channel failed, nor cancel it any more:
    // its turn stops rather than run on unseen (and hold up an update).
    if (!open) {
      {
        std::lock_guard lock(end->mutex);
        end->cancelled = true;
      }
      producer.abort();
    }
    remove_entry(*state, key, serial);
    receiver.reset();
  };
  runtime::spawn(state->executor, std::move(forward));
}

void cancel_stream(AppState& state, StreamKey key) {
  std::vector<StreamEntry> stopped;
  {
    std::lock_guard lock(state.streams_mutex);
    auto it = state.streams.find(key);
    if (it == state.streams.end()) return;
    stopped = std::move(it->second);
    state.streams.erase(it);
  }
  for (StreamEntry& entry : stopped) {
    {
      std::lock_guard lock(entry.end->mutex);
      entry.end->cancelled = true;
    }
    entry.producer.abort();
  }
}

}  // namespace halvane::shell
