#pragma once
// The two pieces every HTTP provider reads its replies with: a line reader
// over a streamed body, and the check that turns an unsuccessful status into
// an error carrying the status and the start of the body.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "providers/line_buffer.hpp"
#include "runtime/http_client.hpp"
#include "runtime/timer.hpp"

namespace halvane::sse {

// Owned by the one task that reads the reply.
class Lines {
 public:
  // Takes a response whose status has passed check(). With `idle`, a wait
  // for the body in which no byte arrives for that long fails the reading
  // ("the reply stopped arriving: timed out after N ms"): a server that
  // stalls would otherwise hold its reader for ever. Only the waits count,
  // so a reader that is slow to ask for more never trips it.
  explicit Lines(runtime::HttpResponse response, std::size_t max_line = LineBuffer::default_max_line,
                 std::optional<std::chrono::milliseconds> idle = std::nullopt);
  // Its idle alarm rings into it.
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  // The next line that is not empty, decoded as UTF-8 (invalid bytes become
  // U+FFFD) without its trailing "\r" and "\n", when one is buffered; once
  // the body has ended, the unterminated rest, trimmed of white space, if
  // anything is left. None otherwise: then read_lines() waits for more of
  // the body, unless finished() says it has all been read. The text holds
  // until the next call of ready_line() or read_lines().
  std::optional<std::string_view> ready_line();
  bool finished() const { return finished_; }

  // Takes a line as ready_line() gives it; false: no more lines in this read.
  using Taker = std::function<bool(std::string_view line)>;
  // Waits for more of the body, taking it into the line buffer straight
  // from the client's buffer, and gives each line it completes to `take` as
  // it comes, while this reader stays parked: on the client's loop, under the
  // rules of a BodySink. Ends once take returns false (the lines after that
  // one are for ready_line()) or the body ends. Throws the HTTP client's
  // error when the body cannot be read, an error when a line grows past the
  // limit, or take's own exception.
  asio::awaitable<void> read_lines(const Taker& take);

 private:
  // The idle limit's alarm rang: it ends a wait in which nothing arrived for
  // that long.
  void idle_alarm();

  runtime::HttpResponse response_;
  LineBuffer buffer_;
  const Taker* take_ = nullptr;  // the current read's
  const runtime::HttpResponse::BodyGate gate_;
  std::optional<std::chrono::milliseconds> idle_;
  // One alarm for the whole body, set once per limit rather than once per
  // piece: a paced stream waits once for every event. Made with the first
  // wait, on the reader's own executor, so it rings between the reader's
  // steps.
  std::optional<runtime::Alarm> alarm_;
  bool waiting_ = false;
  std::chrono::steady_clock::time_point waiting_since_;
  // When the last piece came, by the alarm's clock; written on the loop.
  std::atomic<std::chrono::steady_clock::rep> arrived_{0};
  bool timed_out_ = false;
  bool ended_ = false;
  bool finished_ = false;
};

struct CheckLimits {
  // Only the start of an error body is shown; reading the rest would let a
  // server fill memory or hold the request open for ever.
  std::size_t max_body = 64 * 1024;
  std::chrono::milliseconds body_time = std::chrono::seconds(10);
};

// The response itself for a status from 200 to 299; otherwise throws
// "HTTP <code> <reason>: " and the first 400 characters of the body (what
// arrived within the limits; nothing when it cannot be read).
asio::awaitable<runtime::HttpResponse> check(runtime::HttpResponse response, CheckLimits limits = {});

// The text of check()'s error for a status and the raw body bytes, decoded by
// the charset of `content_type` (UTF-8 when it names none or an unknown one).
std::string status_error(int status, std::string_view body, std::string_view content_type = {});

// The body bytes as UTF-8 text, read in the charset the content type names.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace halvane::sse
