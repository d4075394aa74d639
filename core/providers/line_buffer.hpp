#pragma once
// Splits a byte stream that arrives in chunks into text lines ended by "\n".
// Lines are cut on bytes before they are decoded, so a character whose bytes
// arrive in two chunks stays whole; invalid UTF-8 becomes U+FFFD.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::sse {

class LineBuffer {
 public:
  // A server that never sends a line feed must not fill memory: a line
  // longer than this fails the read.
  static constexpr std::size_t default_max_line = 8u << 20;

  explicit LineBuffer(std::size_t max_line = default_max_line) : max_line_(max_line) {}

  // Appends a chunk. Throws halvane::Error when the unfinished line grows
  // past the limit.
  void push(std::string_view chunk);

  // The next complete line that is not empty, without its trailing "\r" and
  // "\n" bytes; none when no complete line is buffered. The text lies in
  // the buffer (a repaired copy only where the bytes are not UTF-8): it
  // holds until the next call of next(), last() or push().
  std::optional<std::string_view> next();

  // For the end of the body: the rest after the last line feed, trimmed of
  // white space at both ends, or none when nothing is left. Leaves the
  // buffer empty; the text holds like next()'s.
  std::optional<std::string_view> last();

  std::size_t max_line() const { return max_line_; }

 private:
  // The line as text: the bytes themselves when they are valid UTF-8.
  std::string_view text(std::string_view bytes);

  std::string buffer_;
  std::string repaired_;     // the last line given, where it needed repair
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  std::size_t max_line_;
};

}  // namespace halvane::sse
