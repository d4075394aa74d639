#include "desktop/shell/streams.hpp"

#include <string>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace halvane::shell {

void spawn_stream(const std::shared_ptr<AppState>& state, std::uint32_t id, EventChannel channel, StreamJob job) {
  auto [sender, receiver] = runtime::channel<types::ChatEvent>(stream_capacity);
  engine::Engine engine = state->engine;

  auto produce = [id, engine, job = std::move(job), sender = std::move(sender)]() mutable -> asio::awaitable<void> {
    try {
      co_await job(engine, std::move(sender));
    } catch (const std::exception& e) {
      log::warning("stream " + std::to_string(id) + " failed: " + error_text(e));
    }
  };
  runtime::Task<void> producer = runtime::spawn(state->executor, std::move(produce));
  {
    std::lock_guard lock(state->streams_mutex);
    state->streams[id] = producer.abort_handle();
  }

  auto forward = [id, state, channel = std::move(channel),
                  receiver = std::move(receiver)]() mutable -> asio::awaitable<void> {
    for (;;) {
      std::optional<types::ChatEvent> event = co_await receiver.recv();
      if (!event) break;
      bool sent = false;
      try {
        sent = co_await channel(event->serialize());
      } catch (const std::exception&) {
        sent = false;
      }
      if (!sent) break;
    }
    runtime::AbortHandle removed;
    {
      std::lock_guard lock(state->streams_mutex);
      if (auto it = state->streams.find(id); it != state->streams.end()) {
        removed = std::move(it->second);
        state->streams.erase(it);
      }
    }
    receiver.reset();
  };
  runtime::spawn(state->executor, std::move(forward));
}

void cancel_stream(AppState& state, std::uint32_t id) {
  runtime::AbortHandle handle;
  {
    std::lock_guard lock(state.streams_mutex);
    auto it = state.streams.find(id);
    if (it == state.streams.end()) return;
    handle = std::move(it->second);
    state.streams.erase(it);
  }
  handle.abort();
}

}  // namespace halvane::shell
