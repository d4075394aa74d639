#include "providers/cli_agent.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include <asio/this_coro.hpp>

#include "providers/cli_agent_output.hpp"
#include "providers/cli_agent_prompt.hpp"
#include "providers/cli_agent_sandbox.hpp"
#include "runtime/child_process.hpp"
#include "runtime/executable.hpp"
#include "runtime/os_error.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace halvane::providers {

namespace cli_agent {

std::vector<ProviderConfig> detect() {
  std::vector<ProviderConfig> out;
  for (CliKind kind : {CliKind::claude_code, CliKind::codex, CliKind::gemini, CliKind::hermes, CliKind::open_code}) {
    // Empty and relative PATH entries are skipped, and the absolute path
    // found is what later runs.
    auto found = runtime::find_executable(cli_program(kind));
    if (!found) continue;
    ProviderConfig::CliAgent config;
    config.id = "cli-" + std::string(cli_program(kind));
    config.label = std::string(cli_default_label(kind));
    config.agent = kind;
    config.binary = utf8::repair(found->string());
    out.emplace_back(std::move(config));
  }
  return out;
}

}  // namespace cli_agent

namespace {

constexpr std::size_t stderr_keep = 4000;

// Keeps the start of the program's standard error for the failure text and
// reads on to the end, in pieces rather than lines: a line of any length is
// drained, so the program never stalls on a full pipe.
asio::awaitable<std::string> collect_stderr(runtime::PipeReader& err) {
  std::string kept;
  for (;;) {
    std::optional<std::string> piece = co_await err.read_some(65536);
    if (!piece) break;
    if (kept.size() < stderr_keep) kept.append(*piece, 0, stderr_keep - kept.size());
  }
  co_return utf8::repair(kept);
}

// The program to start: a bare name is looked up on the PATH and a relative
// path taken from the application's working folder, so that what runs is
// the file the health check looked at, not one inside the scratch folder.
std::string program_path(const std::filesystem::path& binary) {
  const std::string text = binary.string();
  if (text.find('/') == std::string::npos) {
    if (auto found = runtime::find_executable(text)) return found->string();
    return text;
  }
  if (binary.is_relative()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(binary, ec);
    if (!ec) return absolute.string();
  }
  return text;
}

}  // namespace

CliAgent::CliAgent(std::string id, std::string label, std::filesystem::path binary, CliKind kind, Limits limits)
    : id_(std::move(id)), label_(std::move(label)), binary_(std::move(binary)), kind_(kind), limits_(limits) {}

types::ModelInfo CliAgent::model_info(const std::string& model, const std::string& name, bool vision) const {
  types::ModelInfo info;
  info.model_ref = {id_, model};
  info.display_name = name + " \xC2\xB7 " + label_;
  info.caps.context_len = 200000;
  info.caps.vision = vision;
  info.caps.tools = kind_ == CliKind::claude_code;
  info.caps.thinking = true;
  info.locality = types::Locality::cloud;
  info.loaded = false;
  return info;
}

asio::awaitable<types::ProviderStatus> CliAgent::health_impl() const {
  struct stat st {};
  if (::stat(binary_.c_str(), &st) != 0) co_return types::ProviderStatus::offline(runtime::os_error_text(errno));
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
    types::ProviderStatus online;
    online.online = true;
    co_return online;
  }
  co_return types::ProviderStatus::offline("not executable");
}

asio::awaitable<std::vector<types::ModelInfo>> CliAgent::models_impl() const {
  std::vector<types::ModelInfo> out;
  switch (kind_) {
    case CliKind::claude_code:
      out.push_back(model_info("opus", "Claude Opus", true));
      out.push_back(model_info("sonnet", "Claude Sonnet", true));
      out.push_back(model_info("haiku", "Claude Haiku", true));
      break;
    case CliKind::codex:
    case CliKind::gemini:
    case CliKind::hermes:
      out.push_back(model_info("default", "Default model", false));
      break;
    case CliKind::open_code:
      out = co_await runtime::with_timeout(limits_.models, opencode_models());
      break;
  }
  co_return out;
}

asio::awaitable<std::vector<types::ModelInfo>> CliAgent::opencode_models() const {
  runtime::ChildOptions options;
  options.program = program_path(binary_);
  options.args = {"models"};
  options.stdin_mode = runtime::Stdio::null;
  // Its standard error plays no part; not piping it means a chatty program
  // can never stall on a full pipe.
  options.stderr_mode = runtime::Stdio::null;
  auto executor = co_await asio::this_coro::executor;
  runtime::ChildProcess child = runtime::ChildProcess::spawn(executor, std::move(options));
  std::optional<runtime::PipeReader> out = child.take_stdout();
  if (!out) throw Error("no stdout");
  std::string listing = utf8::repair(co_await out->read_to_end());
  co_await child.wait();  // its exit status is ignored

  std::vector<types::ModelInfo> models;
  std::string_view rest = listing;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = halvane::text::trim(line);
    if (line.find('/') == std::string_view::npos || line.find(' ') != std::string_view::npos) continue;
    std::string name(line);
    models.push_back(model_info(name, name, false));
  }
  co_return models;
}

asio::awaitable<void> CliAgent::chat_impl(std::string model, types::ChatRequest request, EventSender events) const {
  cli_agent::Sandbox sandbox = cli_agent::Sandbox::create();
  cli_agent::Invocation invocation =
      cli_agent::invocation(kind_, model, sandbox.path(), cli_agent::render_prompt(request));

  runtime::ChildOptions options;
  options.program = program_path(binary_);
  options.args = std::move(invocation.args);
  options.cwd = sandbox.path();
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<runtime::ChildProcess> child;
  try {
    child = std::make_shared<runtime::ChildProcess>(runtime::ChildProcess::spawn(executor, std::move(options)));
  } catch (...) {
    rethrow_with_context("starting " + binary_.string());
  }

  // Once nobody reads the events any more the program is stopped at once,
  // even while it prints nothing; it would otherwise run on (and spend) to
  // its end.
  auto receiver_gone = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<runtime::ChildProcess> weak_child = child;
  EventSender watch = events;
  auto watcher = runtime::spawn(executor, [watch, weak_child, receiver_gone]() mutable -> asio::awaitable<void> {
    co_await watch.closed();
    receiver_gone->store(true);
    if (auto c = weak_child.lock()) c->kill();
  });
  runtime::AbortOnDrop stop_watcher(watcher.abort_handle());

  std::optional<runtime::PipeWriter> in = child->take_stdin();
  if (!in) throw Error("no stdin");
  std::optional<runtime::PipeReader> err = child->take_stderr();
  if (!err) throw Error("no stderr");
  std::optional<runtime::PipeReader> out = child->take_stdout();
  if (!out) throw Error("no stdout");

  auto collector = runtime::spawn(executor, [err = std::move(*err)]() mutable -> asio::awaitable<std::string> {
    co_return co_await collect_stderr(err);
  });
  runtime::AbortOnDrop stop_collector(collector.abort_handle());

  // The prompt goes in from a task of its own: an agent may print before it
  // has read all of a prompt larger than the pipe holds, and with both sides
  // writing neither would ever read.
  auto writer = runtime::spawn(executor, [in = std::move(*in), input = std::move(invocation.input)]() mutable
                               -> asio::awaitable<void> {
    if (input) co_await in.write(std::move(*input));
    in.close();
  });
  runtime::AbortOnDrop stop_writer(writer.abort_handle());

  const bool hold_back = kind_ == CliKind::claude_code && !request.tools.empty();
  cli_agent::HoldBack held;
  std::optional<types::ChatEvent> done;
  while (auto line = co_await out->read_line()) {
    if (!utf8::valid(*line)) throw Error("stream did not contain valid UTF-8");
    if (halvane::text::trim(*line).empty()) continue;
    std::optional<types::ChatEvent> event = cli_agent::read_line(kind_, *line);
    if (!event) continue;
    if (event->is<types::ChatEvent::Done>()) {
      done = std::move(event);
      continue;
    }
    if (const auto* delta = event->get<types::ChatEvent::Delta>()) {
      std::string shown = hold_back ? held.append(delta->text) : delta->text;
      if (shown.empty()) continue;
      event = types::ChatEvent::Delta{std::move(shown)};
    }
    if (!co_await deliver(events, std::move(*event))) co_return;  // the child goes with this frame
  }
  if (receiver_gone->load()) co_return;

  const runtime::ExitStatus status = co_await child->wait();
  std::string stderr_text;
  try {
    stderr_text = co_await collector.join();
  } catch (const std::exception&) {
  }
  if (!status.success())
    throw Error(label_ + " exited with " + status.to_string() + ": " + std::string(halvane::text::trim(stderr_text)));
  // An agent that ended well but left part of its prompt unread is still a
  // failed step: it answered something it was not fully asked.
  co_await writer.join();

  cli_agent::HoldBack::Rest rest = held.finish(request.tools);
  if (!rest.text.empty()) {
    types::ChatEvent last(types::ChatEvent::Delta{std::move(rest.text)});
    if (!co_await deliver(events, std::move(last))) co_return;
  }
  for (auto& call : rest.calls) {
    types::ChatEvent event(types::ChatEvent::ToolCall{std::move(call)});
    if (!co_await deliver(events, std::move(event))) co_return;
  }
  types::ChatEvent final_done = done ? std::move(*done) : types::ChatEvent(types::ChatEvent::Done{});
  co_await deliver(events, std::move(final_done));
}

}  // namespace halvane::providers
