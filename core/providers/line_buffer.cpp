#include "providers/line_buffer.hpp"

#include <cstring>

#include "util/error.hpp"
#include "util/utf8.hpp"

namespace halvane::sse {

namespace {
// The length of the Unicode white-space character that ends (or starts) the
// text, 0 when there is none.
std::size_t space_at_end(std::string_view t) {
  if (t.empty()) return 0;
  unsigned char c = t.back();
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  for (std::string_view s : {"\u0085", "\u00A0", "\u1680", "\u2028", "\u2029", "\u202F",
                             "\u205F", "\u3000"})
    if (t.ends_with(s)) return s.size();
  if (t.size() >= 3 && t[t.size() - 3] == '\xE2' && t[t.size() - 2] == '\x80' &&
      static_cast<unsigned char>(t.back()) >= 0x80 && static_cast<unsigned char>(t.back()) <= 0x8A)
    return 3;
  return 0;
}
std::size_t space_at_start(std::string_view t) {
  if (t.empty()) return 0;
  unsigned char c = t.front();
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  for (std::string_view s : {"\u0085", "\u00A0", "\u1680", "\u2028", "\u2029", "\u202F",
                             "\u205F", "\u3000"})
    if (t.starts_with(s)) return s.size();
  if (t.size() >= 3 && t[0] == '\xE2' && t[1] == '\x80' &&
      static_cast<unsigned char>(t[2]) >= 0x80 && static_cast<unsigned char>(t[2]) <= 0x8A)
    return 3;
  return 0;
}

[[noreturn]] void too_long(std::size_t max) {
  throw Error("a line of the reply is longer than " + std::to_string(max) + " bytes");
}
}  // namespace

void LineBuffer::push(std::string_view chunk) {
  // Drop what was returned before growing, so the buffer holds only the
  // unfinished line and the unread rest.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(chunk);
}

std::string_view LineBuffer::text(std::string_view bytes) {
  if (utf8::valid(bytes)) return bytes;
  repaired_ = utf8::repair(bytes);
  return repaired_;
}

std::optional<std::string_view> LineBuffer::next() {
  while (true) {
    const char* base = buffer_.data();
    const void* found = scanned_ < buffer_.size()
                            ? std::memchr(base + scanned_, '\n', buffer_.size() - scanned_)
                            : nullptr;
    if (!found) {
      scanned_ = buffer_.size();
      if (buffer_.size() - start_ > max_line_) too_long(max_line_);
      return std::nullopt;
    }
    std::size_t end = static_cast<const char*>(found) - base;
    std::size_t line_end = end;
    while (line_end > start_ && (base[line_end - 1] == '\r' || base[line_end - 1] == '\n'))
      --line_end;
    std::size_t from = start_;
    start_ = end + 1;
    scanned_ = start_;
    if (line_end - from > max_line_) too_long(max_line_);
    if (line_end > from) return text(std::string_view(base + from, line_end - from));
  }
}

std::optional<std::string_view> LineBuffer::last() {
  repaired_ = utf8::repair(std::string_view(buffer_).substr(start_));
  buffer_.clear();
  start_ = scanned_ = 0;
  std::string_view t = repaired_;
  while (std::size_t n = space_at_end(t)) t.remove_suffix(n);
  while (std::size_t n = space_at_start(t)) t.remove_prefix(n);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace halvane::sse
