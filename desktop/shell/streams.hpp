#pragma once
// Chat streams: a turn runs as a producer task that writes its events into
// a bounded queue, and a forwarder task passes each one to the call's event
// channel as soon as it arrives. Both run detached; the stream map holds
// the producer's abort handle so that cancel_stream can stop it.
//
// A stream whose channel fails (the page went away) has its producer
// aborted: nobody would see the rest of the turn.
//
// Every stream the page did not cancel ends with "done" or "error": when the
// turn fails, or returns without either, the forwarder adds an "error"
// event after the queued ones, so the page never waits for ever.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "desktop/shell/app_state.hpp"
#include "engine/operations.hpp"

namespace halvane::shell {

inline constexpr std::size_t stream_capacity = 512;

// The text of the closing "error" event of a turn that returned without
// "done" or "error".
inline constexpr std::string_view unfinished_turn_text = "the reply ended without finishing";

using StreamJob = std::function<asio::awaitable<void>(engine::Engine, engine::ops::EventSender)>;

// Starts the stream and returns at once; never waits for the turn.
void spawn_stream(const std::shared_ptr<AppState>& state, StreamKey key, EventChannel channel, StreamJob job);

// Removes every stream filed under the key and aborts its producer; nothing
// for a key without one. Events already queued still reach the channel, and
// no event announces the cancellation.
void cancel_stream(AppState& state, StreamKey key);

}  // namespace halvane::shell
