#include "runtime/pipe.hpp"

#include <algorithm>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "runtime/os_error.hpp"
#include "util/error.hpp"

namespace halvane::runtime {
namespace {

// Cancellation stays an Asio error, so the task machinery sees an abort;
// everything else reads like any other OS failure.
[[noreturn]] void throw_io_error(const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  throw_os_error(ec);
}

}  // namespace

PipeReader::PipeReader(const asio::any_io_executor& executor, int fd, std::size_t max_line)
    : stream_(executor, fd), max_line_(max_line) {}

std::string PipeReader::take_pending(std::size_t max_bytes) {
  const std::size_t n = std::min(max_bytes, pending_.size() - start_);
  std::string out = pending_.substr(start_, n);
  start_ += n;
  if (start_ == pending_.size()) {
    pending_.clear();
    start_ = scanned_ = 0;
  }
  return out;
}

asio::awaitable<std::optional<std::string>> PipeReader::read_some(std::size_t max_bytes) {
  if (start_ < pending_.size()) co_return take_pending(max_bytes);
  if (at_end_) co_return std::nullopt;
  std::string out(max_bytes, '\0');
  asio::error_code ec;
  const std::size_t n =
      co_await stream_.async_read_some(asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) {
    at_end_ = true;
    co_return std::nullopt;
  }
  if (ec) throw_io_error(ec);
  out.resize(n);
  co_return out;
}

asio::awaitable<std::optional<std::string>> PipeReader::read_line() {
  for (;;) {
    // Only bytes not looked at before are searched, and lines are taken by
    // moving start_, so a long line or many short ones cost linear time.
    const auto newline = pending_.find('\n', std::max(start_, scanned_));
    if (newline != std::string::npos) {
      std::string line = take_pending(newline - start_);
      take_pending(1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    scanned_ = pending_.size();
    if (at_end_) {
      if (start_ == pending_.size()) co_return std::nullopt;
      co_return take_pending(pending_.size());
    }
    if (pending_.size() - start_ > max_line_)
      throw Error("a line of the output is longer than " + std::to_string(max_line_) + " bytes");
    if (start_ > 0) {
      pending_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    const std::size_t old_size = pending_.size();
    pending_.resize(old_size + read_size);
    asio::error_code ec;
    const std::size_t n = co_await stream_.async_read_some(asio::buffer(pending_.data() + old_size, read_size),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    pending_.resize(old_size + n);
    if (ec == asio::error::eof) {
      at_end_ = true;
      continue;
    }
    if (ec) throw_io_error(ec);
  }
}

asio::awaitable<std::string> PipeReader::read_to_end() {
  std::string out = take_pending(pending_.size());
  while (auto chunk = co_await read_some()) out += *chunk;
  co_return out;
}

void PipeReader::close() {
  asio::error_code ignored;
  stream_.close(ignored);
}

PipeWriter::PipeWriter(const asio::any_io_executor& executor, int fd) : stream_(executor, fd) {}

asio::awaitable<void> PipeWriter::write(std::string data) {
  asio::error_code ec;
  co_await asio::async_write(stream_, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw_io_error(ec);
}

void PipeWriter::close() {
  asio::error_code ignored;
  stream_.close(ignored);
}

}  // namespace halvane::runtime
