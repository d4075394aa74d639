/*
 * Turns a streamed HTTP reply into text lines, and a failed reply into an exception. A read runs
 * the gate on each arriving piece: it fills the line buffer and hands completed lines to the
 * current taker. Lines left behind when the taker stops come out of ready_line(), so callers drain
 * that before they read again. The idle alarm shares the wait's start and the last arrival time
 * with the reads, and ends a stalled wait by cancelling the response.
 */
#include "providers/sse.hpp"

#include <unicode/ucnv.h>

#include <algorithm>
#include <memory>

#include <asio/this_coro.hpp>

#include "runtime/timeout.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace halvane::sse {

Lines::Lines(runtime::HttpResponse response, std::size_t max_line, std::optional<std::chrono::milliseconds> idle)
    : response_(std::move(response)),
      buffer_(max_line),
      gate_([this](std::string_view piece) {
        if (idle_) arrived_.store(alarm_->now().time_since_epoch().count(), std::memory_order_relaxed);
        buffer_.push(piece);
        while (auto line = buffer_.next())
          if (!(*take_)(*line)) return false;
        return true;
      }),
      idle_(idle) {}

// The call that returns the unterminated rest already makes finished() true, so a caller must use
// the result before testing finished().
std::optional<std::string_view> Lines::ready_line() {
  if (finished_) return std::nullopt;
  if (auto line = buffer_.next()) return line;
  if (!ended_) return std::nullopt;
  finished_ = true;
  return buffer_.last();
}

asio::awaitable<void> Lines::read_lines(const Taker& take) {
  if (ended_) co_return;
  take_ = &take;
  if (!idle_) {
    // False means the body ended; true means the taker stopped the read, and a later read can
    // continue.
    if (!co_await response_.read_while(gate_)) ended_ = true;
    co_return;
  }
  if (!alarm_) {
    auto executor = co_await asio::this_coro::executor;
    alarm_.emplace(executor, [this] { idle_alarm(); });
  }
  waiting_since_ = alarm_->now();
  waiting_ = true;
  // An alarm still set from an earlier wait is left alone: it may ring early for this wait, and
  // idle_alarm() then moves it on.
  if (!alarm_->is_set()) alarm_->set(waiting_since_ + *idle_);
  std::exception_ptr failure;
  bool more = false;
  try {
    more = co_await response_.read_while(gate_);
  } catch (...) {
    failure = std::current_exception();
  }
  waiting_ = false;
  if (!failure) {
    if (!more) ended_ = true;
    co_return;
  }
  // The alarm cancelled the transfer: its cancellation is the time-out.
  if (!timed_out_) std::rethrow_exception(failure);
  try {
    // Thrown and caught at once so that the context is added to an exception in flight.
    throw runtime::TimeoutError(*idle_);
  } catch (const runtime::TimeoutError&) {
    rethrow_with_context("the reply stopped arriving");
  }
}

// Rings at the earliest moment the current wait could have gone that long
// without a piece; a reader that was not waiting has a whole limit from now.
void Lines::idle_alarm() {
  const auto now = alarm_->now();
  if (!waiting_) {
    alarm_->set(now + *idle_);
    return;
  }
  const auto arrived = runtime::Alarm::Clock::time_point(
      runtime::Alarm::Clock::duration(arrived_.load(std::memory_order_relaxed)));
  // The last arrival may predate this wait, hence the later of the two. With a 1000 ms limit, a
  // wait from 0 and a piece at 600, the ring at 1000 finds 400 ms of silence and sets the alarm
  // for 1600.
  const auto since = std::max(waiting_since_, arrived);
  if (now - since >= *idle_) {
    timed_out_ = true;
    response_.cancel();
  } else {
    alarm_->set(since + *idle_);
  }
}

namespace {

std::string charset_of(std::string_view content_type) {
  std::string lower = halvane::text::ascii_lower(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  value = value.substr(0, value.find_first_of("; \t"));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

// Reads into *out until the end of the body or max bytes, whichever first.
asio::awaitable<void> read_start(runtime::HttpResponse* response, std::string* out, std::size_t max) {
  // The size is tested between chunks, so the last one can overshoot max; check() trims the
  // excess.
  while (out->size() < max) {
    std::optional<std::string> chunk = co_await response->next_chunk();
    if (!chunk) break;
    out->append(*chunk);
  }
}

}  // namespace

std::string decode_body(std::string_view body, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || body.size() > (64u << 20))
    return utf8::repair(body);
  UErrorCode status = U_ZERO_ERROR;
  // Four output bytes per input byte; at the 64 MiB cap this is 268435472, which still fits the
  // int32_t lengths below.
  std::string out(body.size() * 4 + 16, '\0');
  int32_t n = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()), body.data(),
                           static_cast<int32_t>(body.size()), &status);
  if (U_FAILURE(status)) return utf8::repair(body);
  out.resize(static_cast<std::size_t>(n));
  return utf8::repair(out);
}

std::string status_error(int status, std::string_view body, std::string_view content_type) {
  std::string text = decode_body(body, content_type);
  return "HTTP " + runtime::status_text(status) + ": " + std::string(utf8::prefix_chars(text, 400));
}

asio::awaitable<runtime::HttpResponse> check(runtime::HttpResponse response, CheckLimits limits) {
  if (response.is_success()) co_return response;
  // Filled in place, so what arrived survives a time-out.
  auto body = std::make_shared<std::string>();
  try {
    co_await runtime::with_timeout(limits.body_time, read_start(&response, body.get(), limits.max_body));
  } catch (const std::exception&) {
    // A body that cannot be read (or not in time) shows what did arrive.
  }
  response.cancel();
  if (body->size() > limits.max_body) body->resize(limits.max_body);
  throw Error(status_error(response.status(), *body, response.header("content-type").value_or("")));
}

}  // namespace halvane::sse
