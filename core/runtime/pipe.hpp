#pragma once
// The parent's ends of a child's standard streams. Each end is used by one
// task at a time and must not be moved while an operation on it is pending.
#include <cstddef>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace halvane::runtime {

class PipeReader {
 public:
  // A child that never prints a line feed must not fill memory.
  static constexpr std::size_t default_max_line = 8u << 20;

  PipeReader(const asio::any_io_executor& executor, int fd, std::size_t max_line = default_max_line);

  // The next line without its "\n" (or "\r\n"), or std::nullopt at the end.
  // A last line without a newline still counts as a line. Throws
  // halvane::Error once an unfinished line grows past max_line bytes.
  asio::awaitable<std::optional<std::string>> read_line();
  // Whatever arrives next (at most max_bytes), or std::nullopt at the end.
  asio::awaitable<std::optional<std::string>> read_some(std::size_t max_bytes = 65536);
  // Everything up to the end.
  asio::awaitable<std::string> read_to_end();
  void close();

 private:
  static constexpr std::size_t read_size = 65536;
  std::string take_pending(std::size_t max_bytes);

  asio::posix::stream_descriptor stream_;
  std::string pending_;     // read; handed out up to start_
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // pending_ holds no line feed before this
  std::size_t max_line_;
  bool at_end_ = false;
};

class PipeWriter {
 public:
  PipeWriter(const asio::any_io_executor& executor, int fd);

  // Writes all of `data`; fails with "Broken pipe (os error 32)" when the
  // reader is gone.
  asio::awaitable<void> write(std::string data);
  // Closing is how the child sees the end of its input.
  void close();
  bool is_open() const { return stream_.is_open(); }

 private:
  asio::posix::stream_descriptor stream_;
};

}  // namespace halvane::runtime
