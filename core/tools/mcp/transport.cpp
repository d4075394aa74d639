/*
 * Starts a plugin as a child process and talks JSON-RPC with it, one message per line. A request
 * registers a oneshot sender under its id, writes its line and waits; the stdout task finds the
 * sender by the answer's id and completes it. The stderr task meanwhile fills a small masked
 * buffer for error texts, and a third task kills what is left once the process has ended. The
 * tasks hold the shared state strongly but the Transport weakly, so they do not keep it alive.
 * When stdout ends, the pending table is closed, the waiting requests fail and the process is
 * killed.
 */
#include "tools/mcp/transport.hpp"

#include <algorithm>
#include <utility>

#include "runtime/signals.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tools/mcp/wire.hpp"
#include "util/utf8.hpp"

namespace halvane::tools::mcp {

using nlohmann::json;

// Owned jointly by the Transport and its stdout task, so the task can still close the table after
// the Transport is gone.
struct Transport::Shared {
  Pending pending;
  // Set when the stdout reader has ended: nothing the server says can reach
  // a request any more, so the server must not be reused.
  std::atomic<bool> deaf{false};
};

namespace {

constexpr std::string_view exited_text = "the plugin process exited";

// --- stderr -----------------------------------------------------------------

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty pattern matches at every position, so the loop below would insert text without end.
  if (what.empty()) return;
  // The search resumes behind the inserted text. With a secret of "*" and the mask "***", resuming
  // at the same position would match the mask itself forever.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

StderrLines::StderrLines(std::vector<std::string> secrets, std::size_t max_line)
    : secrets_(std::move(secrets)), max_line_(max_line) {
  std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
  // Longer secrets must be masked first. With "abc" and "abcdef", masking "abc" first would turn
  // "abcdef" into "***def" and leave its tail readable. keep_bytes() also relies on this order to
  // find the longest one in front.
  std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::size_t StderrLines::keep_bytes() const {
  // With a limit of 2000 and a longest secret of 40 bytes this gives 2044, so a secret that starts
  // at byte 1990 and ends at 2030 reaches add() whole.
  return max_line_ + 4 + (secrets_.empty() ? 0 : secrets_.front().size());
}

void StderrLines::add(std::string line) {
  // The order matters: masking comes before the cut, because a secret cut in half would no longer
  // match and its first part would stay in the line.
  line = utf8::repair(line);
  for (const auto& secret : secrets_) replace_all(line, secret, mask);
  if (line.size() > max_line_) {
    // The cut length comes from the UTF-8 helper instead of max_line_ itself, so a multi-byte
    // character is not split. The ellipsis is added on top of the limit.
    line.resize(utf8::prefix_bytes(line, max_line_).size());
    line += "…";
  }
  // Only the buffer needs the lock; secrets_ and max_line_ do not change after construction, so
  // the masking above runs without it.
  std::lock_guard lock(mutex_);
  if (lines_.size() >= kept) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::string StderrLines::tail() const {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return {};
  std::string out = "Plugin output: ";
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += " | ";
    out += lines_[i];
  }
  return out;
}

std::string stderr_tail(const StderrLines& lines) { return lines.tail(); }

// --- writing ------------------------------------------------------------------

asio::awaitable<void> write_msg(const Stdin& stdin_handle, const json& message) {
  std::string line = frame(message);
  // The guard lives until the write has completed, across the suspension, which is what keeps a
  // second writer from starting in the middle of this line.
  auto guard = co_await stdin_handle->lock();
  if (!*guard) throw Error("Broken pipe (os error 32)");
  co_await (*guard)->write(std::move(line));
}

namespace {

// --- the readers --------------------------------------------------------------

json answer_to(const json& request) {
  // The caller must have checked that both "id" and "method" exist, since indexing a const json
  // object with a missing key is undefined. The id is echoed with whatever type the server gave
  // it.
  json out = json::object();
  out["id"] = request["id"];
  out["jsonrpc"] = "2.0";
  const auto& method = request["method"];
  if (method == "ping") {
    out["result"] = json::object();
  } else if (method == "roots/list") {
    out["result"] = json{{"roots", json::array()}};
  } else {
    // -32601 is JSON-RPC's "method not found". Replying with an error spares the server from
    // waiting for an answer that would not come.
    out["error"] = json{{"code", -32601}, {"message", "not supported"}};
  }
  return out;
}

void deliver(Pending& pending, const json& response) {
  const auto id = response.find("id");
  // request() sends unsigned ids, so a string, negative or null id cannot belong to one of them
  // and the message is dropped.
  if (id == response.end() || !id->is_number_unsigned()) return;
  runtime::OneshotSender<Answer> sender;
  {
    std::lock_guard lock(pending.mutex);
    // Any answer, a late one included, shows the plugin is working again.
    pending.unanswered.reset();
    auto entry = pending.waiting.find(id->get<std::uint64_t>());
    // The entry is missing when the request has timed out or was cancelled, or when the server
    // answers the same id twice.
    if (entry == pending.waiting.end()) return;
    // The sender is moved out so that it can be completed after the lock is released.
    sender = std::move(entry->second);
    pending.waiting.erase(entry);
  }
  // An "error" member takes precedence over "result". Without a string message inside it the text
  // becomes "MCP error"; a response with neither member yields a null result.
  if (const auto error = response.find("error"); error != response.end()) {
    const json* message = error->is_object() && error->contains("message") ? &(*error)["message"] : nullptr;
    sender.send(message && message->is_string() ? message->get<std::string>() : std::string("MCP error"));
    return;
  }
  const auto result = response.find("result");
  sender.send(result == response.end() ? json() : *result);
}

// Handles one line of the server's output; false when the line ends reading.
asio::awaitable<bool> handle_line(const std::string& line, Pending& pending, const Stdin& stdin_handle) {
  // Invalid UTF-8 stops the reader for good, whereas valid text that is not a JSON object is
  // skipped below and reading goes on.
  if (!utf8::valid(line)) co_return false;
  auto value = parse_line(line);
  if (!value || !value->is_object()) co_return true;
  const bool has_method = value->contains("method");
  // A method with an id is a request from the server, an id without a method is an answer, and a
  // method without an id is a notification, which is ignored.
  if (has_method && value->contains("id")) {
    json answer = answer_to(*value);
    try {
      co_await write_msg(stdin_handle, answer);
    } catch (const Error&) {
      // A server that cannot take our answer will notice it has gone.
    }
  } else if (!has_method) {
    deliver(pending, *value);
  }
  co_return true;
}

void close_pending(Pending& pending, std::string why) {
  // Closing and draining happen under the mutex that request() holds while it checks and
  // registers. A request therefore either is in the table now and fails here, or sees `closed` and
  // throws; none can slip in between and wait unheard.
  std::lock_guard lock(pending.mutex);
  pending.closed = true;
  pending.ended = std::move(why);
  for (auto& [id, sender] : pending.waiting) sender.send(pending.ended);
  pending.waiting.clear();
}

asio::awaitable<void> read_stdout(runtime::PipeReader out, std::shared_ptr<Transport::Shared> shared, Stdin stdin_handle,
                                  std::weak_ptr<Transport> owner, std::size_t max_line) {
  LineSplitter lines(max_line);
  std::string why(exited_text);
  try {
    bool reading = true;
    while (reading) {
      auto chunk = co_await out.read_some();
      if (!chunk) break;
      lines.push(*chunk);
      while (auto line = lines.next()) {
        if (!co_await handle_line(*line, shared->pending, stdin_handle)) {
          reading = false;
          break;
        }
      }
    }
    // At the end of the stream a last line without a newline is still handled; after a line that
    // ended reading, the remainder is not.
    if (reading)
      if (auto line = lines.rest()) co_await handle_line(*line, shared->pending, stdin_handle);
  } catch (const asio::system_error&) {
    throw;  // the task is being aborted
  } catch (const LineTooLong& e) {
    why = e.what();
  } catch (const Error&) {
  }
  // Set before the waiting requests fail, so that a caller woken by such a failure already gets
  // false from is_running().
  shared->deaf = true;
  close_pending(shared->pending, std::move(why));
  // A server whose output cannot be read any more is of no use; stop it
  // rather than leave it running deaf.
  if (auto transport = owner.lock()) transport->kill();
}

asio::awaitable<void> read_stderr(runtime::PipeReader err, std::shared_ptr<StderrLines> buffer,
                                  runtime::OneshotSender<bool> done) {
  // Long lines are kept only in part, so nothing here ends reading: a plugin
  // that floods its standard error must never block on a full pipe.
  const std::size_t keep = buffer->keep_bytes();
  std::string line;
  try {
    while (auto chunk = co_await err.read_some()) {
      std::string_view rest = *chunk;
      for (;;) {
        const auto newline = rest.find('\n');
        const std::string_view piece = rest.substr(0, newline);
        // Only the part up to `keep` is stored, and the rest of the line is read and dropped. With
        // keep at 2044 and 2040 bytes held, a piece of 100 adds 4.
        if (line.size() < keep) line.append(piece.substr(0, keep - line.size()));
        // Without a newline the line continues in the next chunk, so `line` keeps what it has.
        if (newline == std::string_view::npos) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buffer->add(std::exchange(line, std::string()));
        rest.remove_prefix(newline + 1);
      }
    }
    if (!line.empty()) buffer->add(std::move(line));
  } catch (const asio::system_error&) {
    throw;
  } catch (const Error&) {
  }
  // Sent after the last add(), so whoever waits in stderr_finished() finds the final lines in
  // tail().
  done.send(true);
}

}  // namespace

// --- the transport ------------------------------------------------------------

Transport::Transport(runtime::ChildProcess child, Stdin stdin_handle, std::shared_ptr<Shared> shared, Limits limits)
    : child_(std::move(child)), stdin_(std::move(stdin_handle)), shared_(std::move(shared)), limits_(limits) {}

Transport::~Transport() = default;

std::shared_ptr<Transport> Transport::start(const asio::any_io_executor& executor, const PluginConfig& config,
                                            const Limits& limits) {
  // Writing to a plugin that has exited would otherwise raise SIGPIPE, whose default action ends
  // this whole process; ignored, the write fails with an error instead.
  runtime::ignore_sigpipe();
  const auto base = runtime::detail::base_executor(executor);
  runtime::ChildOptions options;
  options.program = config.command;
  options.args = config.args;
  options.env = config.env;
  runtime::ChildProcess child = [&] {
    try {
      return runtime::ChildProcess::spawn(base, std::move(options));
    } catch (...) {
      rethrow_with_context("starting `" + config.command + "`");
    }
  }();
  auto in = child.take_stdin();
  if (!in) throw Error("no stdin");
  auto out = child.take_stdout();
  if (!out) throw Error("no stdout");
  auto err = child.take_stderr();
  if (!err) throw Error("no stderr");

  auto stdin_handle = std::make_shared<runtime::Mutex<std::optional<runtime::PipeWriter>>>(std::move(in));
  auto shared = std::make_shared<Shared>();
  std::vector<std::string> secrets;
  // Every configured environment value counts as a secret, whatever its name or length.
  for (const auto& [name, value] : config.env) secrets.push_back(value);
  auto lines = std::make_shared<StderrLines>(std::move(secrets), limits.max_stderr_line);
  auto [done_tx, done_rx] = runtime::oneshot<bool>();

  // The constructor is private, which rules out make_shared here.
  std::shared_ptr<Transport> transport(new Transport(std::move(child), stdin_handle, shared, limits));
  transport->stderr_ = lines;
  transport->stderr_done_.emplace(std::move(done_rx));

  runtime::spawn(base, [err = std::move(*err), lines, done = std::move(done_tx)]() mutable -> asio::awaitable<void> {
    co_await read_stderr(std::move(err), std::move(lines), std::move(done));
  });
  // The weak pointer matters: a strong one would keep the Transport alive for as long as the
  // plugin holds its stdout open.
  runtime::spawn(base, [out = std::move(*out), shared, stdin_handle, owner = std::weak_ptr<Transport>(transport),
                        max = limits.max_line]() mutable -> asio::awaitable<void> {
    co_await read_stdout(std::move(out), std::move(shared), std::move(stdin_handle), std::move(owner), max);
  });
  // Once the plugin has ended, whatever it left running (a child holding its
  // output open) is stopped too: its output then ends, after the last words
  // it wrote, and every request still waiting fails at once instead of
  // waiting out its limit.
  runtime::spawn(base, [ended = transport->child_.ended(),
                        owner = std::weak_ptr<Transport>(transport)]() mutable -> asio::awaitable<void> {
    co_await std::move(ended);
    if (auto live = owner.lock()) live->kill();
  });
  return transport;
}

// The coroutine uses members after it suspends, so the caller must keep the Transport alive until
// it completes.
asio::awaitable<json> Transport::request(std::string method, json params, std::optional<std::chrono::seconds> limit) {
  const std::chrono::seconds wait_limit = limit.value_or(limits_.request);
  const std::uint64_t id = next_id_.fetch_add(1);
  auto [sender, receiver] = runtime::oneshot<Answer>();
  {
    std::lock_guard lock(shared_->pending.mutex);
    if (shared_->pending.closed) throw Error(method + ": " + shared_->pending.ended);
    if (shared_->pending.unanswered) throw Error(method + ": " + *shared_->pending.unanswered);
    if (shared_->pending.waiting.size() >= limits_.max_pending)
      throw Error(method + ": too many requests are waiting for the plugin");
    // Registered before the message is written, because the answer may arrive before write_msg()
    // returns and would be dropped without an entry.
    shared_->pending.waiting.insert_or_assign(id, std::move(sender));
  }
  // However the request ends (answered, failed, timed out or cancelled with
  // its task), its entry goes; after an answer it is gone already.
  struct Forget {
    Pending& pending;
    std::uint64_t id;
    ~Forget() {
      std::lock_guard lock(pending.mutex);
      pending.waiting.erase(id);
    }
  } forget{shared_->pending, id};
  json message = json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  std::exception_ptr write_failure;
  try {
    co_await write_msg(stdin_, message);
  } catch (...) {
    write_failure = std::current_exception();
  }
  if (write_failure) std::rethrow_exception(write_failure);

  std::optional<Answer> answer;
  bool timed_out = false;
  try {
    answer = co_await runtime::with_timeout(wait_limit, receiver.recv());
  } catch (const runtime::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) {
    const std::string text = "no answer within " + std::to_string(wait_limit.count()) + "s";
    {
      std::lock_guard lock(shared_->pending.mutex);
      // This blocks later requests only; those already waiting keep their own limits, and an
      // answer to one of them clears it.
      shared_->pending.unanswered =
          "the plugin has not answered since a request got " + text + "; restart it to try again at once";
    }
    throw Error(method + ": " + text);
  }
  if (!answer) throw Error(method + ": " + std::string(exited_text));
  // The variant's alternative tells failure from success: a result that is itself a JSON string
  // arrives as json, while a plain std::string is an error text.
  if (auto* text = std::get_if<std::string>(&*answer)) throw Error(method + ": " + *text);
  co_return std::move(std::get<json>(*answer));
}

// Carries no id and registers nothing, so it completes once the line is written, and the checks
// for a closed or unanswering plugin do not apply to it.
asio::awaitable<void> Transport::notify(std::string method) {
  json message = json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::move(method);
  co_await write_msg(stdin_, message);
}

bool Transport::is_running() {
  if (shared_->deaf) return false;
  std::lock_guard lock(child_mutex_);
  try {
    return !child_.try_wait();
  } catch (const std::exception&) {
    // A process whose state cannot be determined counts as not running.
    return false;
  }
}

bool Transport::is_answering() {
  std::lock_guard lock(shared_->pending.mutex);
  return !shared_->pending.unanswered;
}

void Transport::kill() {
  // The same mutex guards try_wait() in is_running(), since the background tasks may call kill()
  // while another caller polls.
  std::lock_guard lock(child_mutex_);
  child_.kill();
}

asio::awaitable<void> Transport::stderr_finished(std::chrono::milliseconds limit) {
  if (!stderr_done_) co_return;
  // The receiver is used up by the first call, even one that times out; later calls return at
  // once.
  auto receiver = std::move(*stderr_done_);
  stderr_done_.reset();
  try {
    co_await runtime::with_timeout(limit, receiver.recv());
  } catch (const runtime::TimeoutError&) {
  }
}

std::size_t Transport::waiting() {
  std::lock_guard lock(shared_->pending.mutex);
  return shared_->pending.waiting.size();
}

}  // namespace halvane::tools::mcp
