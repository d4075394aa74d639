#pragma once
// Chat streams: a turn runs as a producer task that writes its events into
// a bounded queue, and a forwarder task passes each one to the call's event
// channel as soon as it arrives. Both run detached; the stream map holds
// the producer's abort handle so that cancel_stream can stop it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "desktop/shell/app_state.hpp"
#include "engine/operations.hpp"

namespace halvane::shell {

inline constexpr std::size_t stream_capacity = 512;

using StreamJob = std::function<asio::awaitable<void>(engine::Engine, engine::ops::EventSender)>;

// Starts the stream and returns at once; never waits for the turn.
void spawn_stream(const std::shared_ptr<AppState>& state, std::uint32_t id, EventChannel channel, StreamJob job);

// Removes the stream's entry and aborts its producer; nothing for an id
// without one. Events already queued still reach the channel.
void cancel_stream(AppState& state, std::uint32_t id);

}  // namespace halvane::shell
