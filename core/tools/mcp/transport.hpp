#pragma once
// A plugin's process and the JSON-RPC 2.0 conversation over its standard
// input and output. Two detached reader tasks serve each process: the stdout
// reader matches answers to waiting requests and answers the server's own
// requests; the stderr reader keeps the newest lines for error texts.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/child_process.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/pipe.hpp"
#include "tools/mcp/plugin_config.hpp"

namespace halvane::tools::mcp {

struct Limits {
  std::chrono::seconds handshake{60};
  std::chrono::seconds request{300};
  std::size_t max_line = std::size_t{64} << 20;  // bytes of one line on stdout
  std::size_t max_pending = 4096;                // requests waiting at once
  std::size_t max_stderr_line = 2000;            // bytes kept of one stderr line
};

// What a response hands its request: the result, or the error's text.
using Answer = std::variant<nlohmann::json, std::string>;

using Stdin = std::shared_ptr<runtime::Mutex<std::optional<runtime::PipeWriter>>>;

// Writes one message as a line while holding the stdin lock, so lines of
// concurrent writers never interleave.
asio::awaitable<void> write_msg(const Stdin& stdin_handle, const nlohmann::json& message);

// The requests waiting for their answer, by id. Once the stdout reader has
// ended it is closed: whatever waits fails with `ended` (why reading
// stopped), and nothing new gets in.
struct Pending {
  std::mutex mutex;
  std::map<std::uint64_t, runtime::OneshotSender<Answer>> waiting;
  bool closed = false;
  std::string ended;
  // Set when a request ran out of time, cleared by the plugin's next answer
  // to any request: until then new requests fail at once with it, so one
  // hung plugin does not hold every turn for the whole limit.
  std::optional<std::string> unanswered;
};

// The newest lines the plugin wrote to its standard error. The values the
// application put into the plugin's environment are masked on the way in.
class StderrLines {
 public:
  static constexpr std::size_t kept = 20;
  static constexpr std::string_view mask = "***";

  StderrLines(std::vector<std::string> secrets, std::size_t max_line);
  // Masks, cuts to the line limit and keeps the line, dropping the oldest.
  void add(std::string line);
  // How much of a line a reader must hand to add() so that a secret that
  // straddles the cut is still masked.
  std::size_t keep_bytes() const;
  // "Plugin output: " and the lines joined by " | ", or "" without a line.
  std::string tail() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::vector<std::string> secrets_;  // longest first
  std::size_t max_line_;
};

std::string stderr_tail(const StderrLines& lines);

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // Starts the plugin's command with its args and env on top of the
  // inherited environment, all three streams piped, and both readers.
  static std::shared_ptr<Transport> start(const asio::any_io_executor& executor, const PluginConfig& config,
                                          const Limits& limits = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends a request and waits for its result, at most `limit` (the
  // request limit when not given).
  asio::awaitable<nlohmann::json> request(std::string method, nlohmann::json params,
                                          std::optional<std::chrono::seconds> limit = std::nullopt);
  asio::awaitable<void> notify(std::string method);

  // False once the process has exited or its output can no longer be read.
  bool is_running();
  // False from a request that ran out of time until the plugin answers again.
  bool is_answering();
  std::string stderr_tail() const { return mcp::stderr_tail(*stderr_); }
  // Kills the process group; the readers then reach the end of their streams.
  void kill();
  // Completes when the stderr reader has read its stream to the end, or
  // after `limit` (a grandchild may still hold the pipe).
  asio::awaitable<void> stderr_finished(std::chrono::milliseconds limit);
  // How many requests wait for an answer now.
  std::size_t waiting();

  struct Shared;

 private:
  Transport(runtime::ChildProcess child, Stdin stdin_handle, std::shared_ptr<Shared> shared, Limits limits);

  std::mutex child_mutex_;
  runtime::ChildProcess child_;
  Stdin stdin_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<StderrLines> stderr_;
  std::optional<runtime::OneshotReceiver<bool>> stderr_done_;
  std::atomic<std::uint64_t> next_id_{1};
  Limits limits_;
};

}  // namespace halvane::tools::mcp
