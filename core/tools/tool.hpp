#pragma once
// What every tool call goes through: the runtime interface a tool provider
// implements, the value types that cross it, and the argument readers and
// output clipping the runtimes share.
//
// Arguments are model output and read leniently: a text counts only when it
// is a JSON string, a number only when it is a whole unsigned JSON integer, a
// flag only when it is a JSON boolean; anything else counts as absent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "types/chat.hpp"

namespace halvane::tools {

// {name, description, input_schema}; its JSON form writes the keys in that
// order (types::ToolSpec::to_json).
using ToolSpec = types::ToolSpec;

// What a call that reached a runtime hands back to the model.
struct ToolResult {
  std::string text;
  bool is_error = false;

  static ToolResult ok(std::string text) { return {std::move(text), false}; }
  static ToolResult error(std::string text) { return {std::move(text), true}; }
  bool operator==(const ToolResult&) const = default;
};

// A tool provider. Held through a shared handle (the toolbox keeps one, the
// engine may keep others across turns), so its operations may run from
// several tasks at once.
class ToolRuntime {
 public:
  virtual ~ToolRuntime() = default;

  // The tools offered, in the order the model sees them.
  virtual std::vector<ToolSpec> tools() = 0;
  // Runs one call. A failure is thrown as halvane::Error with its causes
  // nested; runtimes that answer every failure as an error result never throw.
  // The caller keeps the runtime alive until the call ends.
  virtual asio::awaitable<ToolResult> call(std::string name, nlohmann::json args) = 0;
};

using ToolRuntimePtr = std::shared_ptr<ToolRuntime>;

// The text itself when it has at most `max` bytes; otherwise its beginning
// (about two thirds of max), the marker "\n… [N bytes omitted] …\n" and its
// end (about one third), cut on character boundaries.
std::string clip(std::string_view text, std::size_t max);

// The string under `key` when `args` is an object holding a JSON string there
// (an empty string counts); otherwise throws halvane::Error
// "missing string argument `key`". The text is borrowed from `args`.
std::string_view arg_str(const nlohmann::json& args, std::string_view key);

// Optional arguments: nothing when absent or of another kind.
std::optional<std::string_view> opt_str(const nlohmann::json& args, std::string_view key);
// Only a whole JSON integer from 0 up that fits 64 bits; -2, 3.0 and "5" count
// as absent.
std::optional<std::uint64_t> opt_u64(const nlohmann::json& args, std::string_view key);
std::optional<bool> opt_bool(const nlohmann::json& args, std::string_view key);

}  // namespace halvane::tools
