#pragma once
// What the HTTP providers share: the health probe, reading a JSON answer,
// and the chat stream (opened within a time limit, its lines handed to a
// protocol reader whose events are passed on).
#include <chrono>
#include <cstddef>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "providers/provider.hpp"
#include "providers/sse.hpp"
#include "runtime/http_client.hpp"

namespace halvane::providers {

// Health from one request whose body plays no part: online with its latency
// for a 2xx status; "API key rejected" for a status in `key_rejected`;
// "HTTP " and the status text for any other; offline with the error when the
// request fails.
asio::awaitable<types::ProviderStatus> probe(const runtime::HttpClient& http, runtime::HttpRequest request,
                                             std::span<const int> key_rejected);

// The most of a model list that is read; a list is a few hundred KiB at most.
inline constexpr std::size_t max_model_list = 64u << 20;

// The body of a successful answer as JSON, read up to `max_bytes` with
// invalid UTF-8 repaired; an unsuccessful status gives the status check's
// error, unreadable JSON the reader's.
asio::awaitable<nlohmann::json> get_json(const runtime::HttpClient& http, runtime::HttpRequest request,
                                         sse::CheckLimits limits, std::size_t max_bytes);

// Sends a chat request and waits at most `head_limit` (none: as long as it
// takes) for the reply to begin ("no answer to the chat request: timed out
// after N ms"); once it streams, only the receiver ends it. An unsuccessful
// status becomes the status check's error with `context` before it (kept as
// its cause).
asio::awaitable<runtime::HttpResponse> open_stream(const runtime::HttpClient& http, runtime::HttpRequest request,
                                                   std::optional<std::chrono::milliseconds> head_limit,
                                                   sse::CheckLimits limits, std::string context);

// Feeds each line to `reader.line(line, out)`, which appends the events it
// yields and returns false once the reply has ended; sends those events in
// order. False when the receiver went away. A body read in large pieces
// holds many lines at once: those, and events the queue has room for, go
// without a coroutine frame each.
template <class Reader>
asio::awaitable<bool> pump(sse::Lines& lines, Reader& reader, EventSender& events) {
  std::vector<types::ChatEvent> out;
  while (true) {
    std::optional<std::string_view> line = lines.ready_line();
    if (!line) {
      if (lines.finished()) co_return true;
      co_await lines.read_more();
      continue;
    }
    out.clear();
    bool more = reader.line(*line, out);
    for (auto& event : out) {
      try {
        if (events.try_send(event)) continue;
      } catch (const runtime::ChannelClosed&) {
        co_return false;
      }
      if (!co_await deliver(events, std::move(event))) co_return false;
    }
    if (!more) co_return true;
  }
}

}  // namespace halvane::providers
