#include "tools/terminal/capture.hpp"

#include <vector>

#include "util/text.hpp"
#include "tools/tool.hpp"
#include "util/utf8.hpp"

namespace halvane::tools::terminal {

void Capture::add(std::string_view bytes) {
  if (head_.size() < keep_) {
    const std::size_t n = std::min(bytes.size(), keep_ - head_.size());
    head_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  if (bytes.empty()) return;
  if (bytes.size() >= keep_) {
    // The ring is replaced whole; all it held moves into the gap.
    omitted_ += ring_.size() + (bytes.size() - keep_);
    ring_.assign(bytes.substr(bytes.size() - keep_));
    ring_at_ = 0;
    return;
  }
  if (ring_.size() + bytes.size() <= keep_) {
    ring_.append(bytes);
    return;
  }
  if (ring_.size() < keep_) {
    // Fill up to keep_ first; what spills over overwrites the oldest bytes.
    const std::size_t fill = keep_ - ring_.size();
    ring_.append(bytes.substr(0, fill));
    bytes.remove_prefix(fill);
  }
  for (char c : bytes) {
    ring_[ring_at_] = c;
    ring_at_ = (ring_at_ + 1) % keep_;
    ++omitted_;
  }
}

std::string Capture::tail() const {
  if (ring_at_ == 0) return ring_;
  return ring_.substr(ring_at_) + ring_.substr(0, ring_at_);
}

namespace {

// One stream's text: all of it, or its head and tail with a gap between.
struct Part {
  std::string head;
  std::uint64_t gap = 0;
  std::string tail;
};

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

Part part_of(const Capture& c) {
  if (c.omitted() == 0) return {utf8::repair(c.head() + c.tail()), 0, {}};
  // A character cut by the gap goes into the gap whole, so that neither side
  // gains a replacement character the whole text would not have.
  std::string_view head = c.head();
  for (std::size_t back = 1; back <= 3 && back <= head.size(); ++back) {
    const std::size_t at = head.size() - back;
    if (continuation(head[at])) continue;
    if (utf8::sequence_length(head, at) == 0 && static_cast<unsigned char>(head[at]) >= 0xC0) head = head.substr(0, at);
    break;
  }
  const std::string whole_tail = c.tail();
  std::string_view tail = whole_tail;
  for (int i = 0; i < 3 && !tail.empty() && continuation(tail.front()); ++i) tail.remove_prefix(1);
  const std::uint64_t gap = c.omitted() + (c.head().size() - head.size()) + (whole_tail.size() - tail.size());
  return {utf8::repair(head), gap, utf8::repair(tail)};
}

bool has_text(const Part& p) { return p.gap > 0 || !text::trim(p.head).empty() || !text::trim(p.tail).empty(); }

}  // namespace

std::string output_text(const Capture& out_capture, const Capture& err_capture, std::size_t max) {
  Part out = part_of(out_capture);
  const Part err = part_of(err_capture);
  std::vector<Part> parts{std::move(out)};
  if (has_text(err)) {
    Part& last = parts.back();
    const std::string& end = last.gap > 0 ? last.tail : last.head;
    const bool empty = last.gap == 0 && last.head.empty();
    if (!empty && (end.empty() || end.back() != '\n')) (last.gap > 0 ? last.tail : last.head) += '\n';
    parts.push_back(err);
  }
  // Trailing white space goes, as far as the kept bytes reach.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::string& end = it->gap > 0 ? it->tail : it->head;
    const std::size_t kept = text::trim("x" + end).size() - 1;
    end.resize(kept);
    if (!end.empty() || it->gap > 0) break;
  }

  std::uint64_t gaps = 0;
  for (const auto& p : parts) gaps += p.gap;
  if (gaps == 0) {
    std::string whole;
    for (const auto& p : parts) whole += p.head;
    return clip(whole, max);
  }
  // A gap means far more than `max` bytes, and both cuts fall in kept bytes:
  // the head before the first gap, the tail after the last one.
  std::string before;  // everything up to the first gap
  for (const auto& p : parts) {
    before += p.head;
    if (p.gap > 0) break;
    before += p.tail;
  }
  std::string after;  // everything after the last gap
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    after.insert(0, it->tail);
    if (it->gap > 0) break;
    after.insert(0, it->head);
  }
  std::uint64_t length = gaps;
  for (const auto& p : parts) length += p.head.size() + p.tail.size();

  std::size_t head = max <= 1 ? 0 : 2 * (max / 3) + (2 * (max % 3)) / 3;
  head = std::min(head, before.size());
  while (head > 0 && continuation(before[head])) --head;
  // The tail start, counted from the end of the text.
  std::size_t back = std::min<std::size_t>(max / 3, after.size());
  while (back > 0 && continuation(after[after.size() - back])) --back;
  const std::uint64_t tail_start = length - back;

  std::string result = before.substr(0, head);
  result += "\n\xE2\x80\xA6 [";
  result += std::to_string(tail_start - head);
  result += " bytes omitted] \xE2\x80\xA6\n";
  result += after.substr(after.size() - back);
  return result;
}

}  // namespace halvane::tools::terminal
