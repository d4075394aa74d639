#pragma once
// What every command of the shell shares, one AppState per program: the
// engine handle, the system opener, the executor command and stream tasks
// run on, and the running chat streams by key (streams.cpp files and
// removes them; cancel_stream stops them).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "engine/engine.hpp"
#include "engine/operations.hpp"
#include "runtime/task.hpp"

namespace halvane::shell {

// Sends one event's JSON text to the UI; false once the channel is gone
// (the page went away, the HTTP client hung up).
using EventChannel = std::function<asio::awaitable<bool>(std::string json)>;

// Opens a file, folder or URL with the desktop's default application
// without waiting for it; the error text when it cannot.
using Opener = std::function<std::optional<std::string>(const std::string& target)>;

// A stream is named by the page load that started it and the id that page
// chose, so the ids of a reloaded page start afresh without meeting the
// streams of the page before. Callers without page loads use page 0.
struct StreamKey {
  std::uint64_t page = 0;
  std::uint32_t id = 0;

  StreamKey() = default;
  StreamKey(std::uint32_t stream_id) : id(stream_id) {}  // NOLINT: page 0
  StreamKey(std::uint64_t page_load, std::uint32_t stream_id) : page(page_load), id(stream_id) {}
  bool operator==(const StreamKey&) const = default;
};

struct StreamKeyHash {
  std::size_t operator()(const StreamKey& k) const noexcept {
    return std::hash<std::uint64_t>()(k.page * 0x9E3779B97F4A7C15ull ^ k.id);
  }
};

// What a stream's producer, forwarder and cancel_stream share (streams.cpp).
struct StreamEnd;

// One running stream under its key. A page may start two streams with one
// id: both are filed, cancel_stream stops both, and each forwarder removes
// only its own entry.
struct StreamEntry {
  std::uint64_t serial = 0;
  runtime::AbortHandle producer;
  std::shared_ptr<StreamEnd> end;
};

struct AppState {
  engine::Engine engine;
  Opener opener;
  // Where command, producer and forwarder tasks run.
  asio::any_io_executor executor;

  // Stream key to the running streams filed under it. The mutex is held
  // for one insertion or removal only, never across a wait.
  std::mutex streams_mutex;
  std::unordered_map<StreamKey, std::vector<StreamEntry>, StreamKeyHash> streams;
  std::uint64_t stream_serial = 0;  // under streams_mutex
};

}  // namespace halvane::shell
