/*
 * Turns stream bytes into JSON messages and messages into lines. Chunks pushed into a LineSplitter
 * come back as lines from next() and, once the stream has ended, from rest(); parse_line reads the
 * JSON of one line. The splitter keeps two offsets into one buffer: bytes before start_ are handed
 * out, and those from start_ to scanned_ are known to hold no newline.
 */
#include "tools/mcp/wire.hpp"

#include <nlohmann/detail/input/json_sax.hpp>

#include "util/json_text.hpp"

namespace halvane::tools::mcp {
namespace {

// The library's own DOM builder, refusing to go deeper than max_depth so
// that copying, comparing or writing a message never recurses without bound.
class BoundedDom : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

 public:
  explicit BoundedDom(nlohmann::json& root) : Base(root, false) {}
  // False stops the parse, so the count need not be restored: 128 open containers pass, the 129th
  // ends it.
  bool start_object(std::size_t n) { return ++depth_ <= max_depth && Base::start_object(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= max_depth && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<nlohmann::json> parse_line(std::string_view line) {
  nlohmann::json root;
  BoundedDom dom(root);
  if (!nlohmann::json::sax_parse(line, &dom, nlohmann::json::input_format_t::json, true, false)) return std::nullopt;
  if (dom.is_errored()) return std::nullopt;
  return root;
}

std::string frame(const nlohmann::json& message) {
  std::string out;
  out.reserve(128);
  out = halvane::json::write(message);
  out += '\n';
  return out;
}

std::optional<std::string> LineSplitter::next() {
  const auto newline = buffer_.find('\n', scanned_);
  if (newline == std::string::npos) {
    // The next search resumes here, so a line arriving in many chunks is not searched again from
    // its start.
    scanned_ = buffer_.size();
    if (buffer_.size() - start_ > max_line_) throw LineTooLong(max_line_);
    if (start_ > 0 && start_ == buffer_.size()) {
      buffer_.clear();
      start_ = scanned_ = 0;
    }
    return std::nullopt;
  }
  if (newline - start_ > max_line_) throw LineTooLong(max_line_);
  std::size_t end = newline;
  if (end > start_ && buffer_[end - 1] == '\r') --end;
  std::string line = buffer_.substr(start_, end - start_);
  start_ = scanned_ = newline + 1;
  // Drop what has been handed out once it is most of the buffer.
  if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    // Fewer bytes are moved than were handed out, which keeps the copying in proportion to the
    // input.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  return line;
}

std::optional<std::string> LineSplitter::rest() {
  if (start_ >= buffer_.size()) return std::nullopt;
  std::string line = buffer_.substr(start_);
  // Emptied before the length check, so nothing stays buffered when it throws.
  buffer_.clear();
  start_ = scanned_ = 0;
  if (line.size() > max_line_) throw LineTooLong(max_line_);
  return line;
}

}  // namespace halvane::tools::mcp
