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
// order. False when the receiver went away. Lines are read, and their events
// sent, as the body arrives, on the HTTP client's loop: this task runs again
// only when an event waits for room in the queue, the reply has ended, or
// the body failed, not once for every piece of a streamed reply.
template <class Reader>
asio::awaitable<bool> pump(sse::Lines& lines, Reader& reader, EventSender& events) {
  std::vector<types::ChatEvent> out;
  std::size_t sent = 0;  // of out
  bool more = true;      // the reader takes further lines
  bool gone = false;     // the receiver went away
  // Sends what waits while the queue has room.
  auto send_ready = [&] {
    for (; sent < out.size(); ++sent) {
      try {
        if (!events.try_send(out[sent])) return false;
      } catch (const runtime::ChannelClosed&) {
        gone = true;
        return false;
      }
    }
    return true;
  };
  // Reads one line; false once this task has to run.
  const sse::Lines::Taker take = [&](std::string_view line) {
    out.clear();
    sent = 0;
    more = reader.line(line, out);
    return send_ready() && more;
  };
  for (;;) {
    if (gone) co_return false;
    for (; sent < out.size(); ++sent)
      if (!co_await deliver(events, std::move(out[sent]))) co_return false;
    if (!more) co_return true;
    if (auto line = lines.ready_line()) {
      take(*line);
      continue;
    }
    if (lines.finished()) co_return true;
    co_await lines.read_lines(take);
  }
}

}  // namespace halvane::providers
