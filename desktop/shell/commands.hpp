#pragma once
// The dispatcher of the 41 IPC commands. A call names its command exactly
// (snake_case, case-sensitive, no aliases) and carries one JSON object of
// arguments; the answer is the JSON form of the result (null for a command
// without one) or one error text: the error's message followed by each of
// its causes, joined by ": ".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/shell/app_state.hpp"

namespace halvane::shell {

struct Answer {
  bool ok = true;
  nlohmann::ordered_json value;  // the result when ok
  std::string error;             // the text when not
  bool argument_error = false;   // rejected before the body ran

  static Answer success(nlohmann::ordered_json value) { return {true, std::move(value), {}}; }
  static Answer failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

struct Call {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  // The page load the call comes from: the window counts its loads, so the
  // stream ids of a reloaded page never meet those of the page before.
  std::uint64_t page = 0;
  // Turns the value under "onEvent" into the call's event channel; none
  // when the value is not one the caller made.
  std::function<std::optional<EventChannel>(const nlohmann::json&)> channel;
  // Receives the answer once, when the command's task ends.
  std::function<void(Answer)> reply;
};

// The 41 names, in table order.
std::span<const std::string_view> command_names();
bool is_command(std::string_view name);

// For one of the 41 names: starts the command as a task and answers true at
// once. Any other name: false, and the call is left untouched.
bool dispatch(const std::shared_ptr<AppState>& state, Call call);

// Runs a call to its end on the calling task and gives its answer; an
// unknown name answers the failure "unknown command <name>".
asio::awaitable<Answer> invoke(std::shared_ptr<AppState> state, Call call);

}  // namespace halvane::shell
