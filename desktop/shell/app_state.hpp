#pragma once
// The shell's shared state: the engine, the operations other work fills in,
// the stream map of the chat streams, and the system opener.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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

struct AppState {
  engine::Engine engine;
  engine::ops::Pending pending;
  Opener opener;
  // Where command, producer and forwarder tasks run.
  asio::any_io_executor executor;

  // Stream id to the abort handle of that stream's producer. The mutex is
  // held for one insertion or removal only, never across a wait.
  std::mutex streams_mutex;
  std::unordered_map<std::uint32_t, runtime::AbortHandle> streams;
};

}  // namespace halvane::shell
