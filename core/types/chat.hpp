#pragma once
// Messages, requests and tool calls as they travel between the engine, the
// router and the providers, and the steps of a stored reply.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "types/model.hpp"
#include "util/json_text.hpp"
#include "util/record.hpp"

namespace halvane::types {

enum class Role { system, user, assistant, tool };

nlohmann::ordered_json to_json(Role value);

// A tool call asked for by a model. `input` is free-form (normally an
// object) and writes its keys in byte order.
struct ToolCall {
  // A stored reply holds each input three levels down (its list of steps,
  // the step, the call), and a stored record nests at most
  // halvane::json::max_depth levels: an input nested deeper would make its
  // whole chat unreadable.
  static constexpr std::size_t max_input_depth = halvane::json::max_depth - 3;

  std::string id;
  std::string name;
  nlohmann::json input;

  nlohmann::ordered_json to_json() const;
  std::string serialize() const;
  static ToolCall read(const record::Node& node);
  static ToolCall deserialize(std::string_view text);
  template <record::JsonValue J>
  static ToolCall deserialize(const J& value) {
    return record::read_value(value, &ToolCall::read);
  }
  bool operator==(const ToolCall&) const = default;
};

// One tool as models see it.
struct ToolSpec {
  std::string name;
  std::string description;
  nlohmann::json input_schema;

  nlohmann::ordered_json to_json() const;
  static ToolSpec read(const record::Node& node);
  bool operator==(const ToolSpec&) const = default;
};

// One message as handed to the router and the providers (memory only).
struct ChatMessage {
  Role role = Role::user;
  std::string content;
  std::vector<std::string> images;  // Base64
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> tool_call_id;

  bool operator==(const ChatMessage&) const = default;
};

// One model request (memory only).
struct ChatRequest {
  std::vector<ChatMessage> messages;
  std::vector<ToolSpec> tools;
  std::optional<ModelRef> pinned;
  std::optional<float> temperature;

  // The content of the latest user message; empty when there is none.
  std::string last_user_text() const;
  bool operator==(const ChatRequest&) const = default;
};

// One step of an assistant reply, stored with the message; tagged "kind".
struct RunStep {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Tool {
    ToolCall call;
    std::string output;
    bool is_error = false;
    bool denied = false;
    bool operator==(const Tool&) const = default;
  };
  using Value = std::variant<Text, Tool>;

  Value value;

  RunStep() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, RunStep>)
  RunStep(T&& step) : value(std::forward<T>(step)) {}

  const Text* text() const { return std::get_if<Text>(&value); }
  const Tool* tool() const { return std::get_if<Tool>(&value); }

  nlohmann::ordered_json to_json() const;
  std::string serialize() const;
  static RunStep read(const record::Node& node);
  static RunStep deserialize(std::string_view text);
  template <record::JsonValue J>
  static RunStep deserialize(const J& value) {
    return record::read_value(value, &RunStep::read);
  }
  bool operator==(const RunStep&) const = default;
};

}  // namespace halvane::types

template <>
struct halvane::record::EnumNames<halvane::types::Role> {
  static constexpr std::array<std::string_view, 4> names{"system", "user", "assistant", "tool"};
};
