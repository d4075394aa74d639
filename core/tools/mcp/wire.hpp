#pragma once
// JSON-RPC framing over a plugin's standard streams: one compact JSON value
// per line, each line valid UTF-8.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace halvane::tools::mcp {

// Outside input is nested at most this deep; deeper messages are dropped
// like any other line that does not parse.
inline constexpr std::size_t max_depth = 128;

// The value of one line, or none when it is not JSON (or nests too deep).
std::optional<nlohmann::json> parse_line(std::string_view line);

// The compact text of a message with its line end.
std::string frame(const nlohmann::json& message);

// Splits a byte stream into lines at "\n", dropping a "\r" before it; what is
// left after the last "\n" at the end of the stream is the final line.
class LineSplitter {
 public:
  // A line that grows past `max_line` bytes makes next() throw LineTooLong.
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  void push(std::string_view chunk) { buffer_.append(chunk); }
  // The next whole line, if one is buffered.
  std::optional<std::string> next();
  // At the end of the stream: the unfinished rest, if any.
  std::optional<std::string> rest();

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  std::size_t max_line_;
};

class LineTooLong : public Error {
 public:
  explicit LineTooLong(std::size_t max_line)
      : Error("the plugin sent a line longer than " + std::to_string(max_line) + " bytes") {}
};

}  // namespace halvane::tools::mcp
