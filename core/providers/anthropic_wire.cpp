#include "providers/anthropic_wire.hpp"

#include <limits>

#include "providers/openai_request.hpp"
#include "providers/openai_stream.hpp"
#include "util/error.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace halvane::providers::anthropic {

namespace {

const std::string* text_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

const nlohmann::json* object_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

// A non-negative integer count; one too large for 32 bits reads as the
// largest 32-bit value rather than wrapping round to a small one.
std::optional<std::uint32_t> count(const nlohmann::json* usage, const char* key) {
  if (!usage || !usage->is_object()) return std::nullopt;
  auto it = usage->find(key);
  if (it == usage->end() || !it->is_number_unsigned()) return std::nullopt;
  auto n = it->get<std::uint64_t>();
  constexpr std::uint64_t top = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n > top ? top : n);
}

bool opens_with_tool_result(const nlohmann::json& message) {
  if (message.value("role", "") != "user") return false;
  auto content = message.find("content");
  if (content == message.end() || !content->is_array() || content->empty()) return false;
  return content->front().value("type", "") == "tool_result";
}

}  // namespace

nlohmann::json tool_def(const types::ToolSpec& spec) {
  return {{"description", spec.description}, {"input_schema", spec.input_schema}, {"name", spec.name}};
}

nlohmann::json image_block(std::string_view base64) {
  return {{"source",
           {{"data", std::string(base64)}, {"media_type", std::string(image_media_type(base64))}, {"type", "base64"}}},
          {"type", "image"}};
}

nlohmann::json tool_use_block(const types::ToolCall& call) {
  return {{"id", call.id}, {"input", call.input}, {"name", call.name}, {"type", "tool_use"}};
}

nlohmann::json messages_json(const std::vector<types::ChatMessage>& messages) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : messages) {
    if (m.role == types::Role::system) continue;
    if (m.tool_call_id) {
      nlohmann::json block = {{"content", m.content}, {"tool_use_id", *m.tool_call_id}, {"type", "tool_result"}};
      if (!out.empty() && opens_with_tool_result(out.back()))
        out.back()["content"].push_back(std::move(block));
      else
        out.push_back({{"content", nlohmann::json::array({std::move(block)})}, {"role", "user"}});
      continue;
    }
    nlohmann::json blocks = nlohmann::json::array();
    for (const auto& image : m.images) blocks.push_back(image_block(image));
    // The service refuses empty text blocks.
    if (!m.content.empty()) blocks.push_back({{"text", m.content}, {"type", "text"}});
    for (const auto& call : m.tool_calls) blocks.push_back(tool_use_block(call));
    // Nor does it take a message without content; nothing of it is lost.
    if (blocks.empty()) continue;
    // It knows only the speakers user and assistant: a tool message that
    // answers no call is plain text from the user's side.
    std::string role = m.role == types::Role::assistant ? "assistant" : "user";
    out.push_back({{"content", std::move(blocks)}, {"role", std::move(role)}});
  }
  return out;
}

std::uint32_t max_tokens(std::string_view model) {
  if (model.starts_with("claude-3-5-") || model.starts_with("claude-3.5-")) return 8192;
  if (model.starts_with("claude-3-7-") || model.starts_with("claude-3.7-")) return 16000;
  if (model.starts_with("claude-3-") || model.starts_with("claude-2") || model.starts_with("claude-instant"))
    return 4096;
  return 16000;
}

nlohmann::json request_body(std::string_view model, const types::ChatRequest& request) {
  nlohmann::json body = {
      {"max_tokens", max_tokens(model)},
      {"messages", messages_json(request.messages)},
      {"model", std::string(model)},
      {"stream", true},
  };
  std::optional<std::string> system;
  for (const auto& m : request.messages) {
    if (m.role != types::Role::system) continue;
    if (system)
      *system += "\n\n" + m.content;
    else
      system = m.content;
  }
  if (system) body["system"] = std::move(*system);
  // The 32-bit value widened as it is: 0.7 goes out as 0.699999988079071.
  if (request.temperature) body["temperature"] = static_cast<double>(*request.temperature);
  if (!request.tools.empty()) {
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& spec : request.tools) tools.push_back(tool_def(spec));
    body["tools"] = std::move(tools);
  }
  return body;
}

bool StreamReader::line(std::string_view line, std::vector<types::ChatEvent>& out) {
  if (!line.starts_with("data:")) return true;
  std::string_view payload = line.substr(5);
  while (!payload.empty() && text::is_ascii_space(payload.front())) payload.remove_prefix(1);
  auto event = halvane::json::parse(payload);
  if (event.is_discarded()) throw Error(openai_compat::json_error(payload));
  const std::string* type = text_at(event, "type");
  if (!type) return true;

  if (*type == "message_start") {
    const nlohmann::json* message = object_at(event, "message");
    input_tokens_ = count(message ? object_at(*message, "usage") : nullptr, "input_tokens");
  } else if (*type == "message_delta") {
    output_tokens_ = count(object_at(event, "usage"), "output_tokens");
  } else if (*type == "content_block_start") {
    const nlohmann::json* block = object_at(event, "content_block");
    const std::string* kind = block ? text_at(*block, "type") : nullptr;
    if (kind && *kind == "tool_use") {
      const std::string* id = text_at(*block, "id");
      const std::string* name = text_at(*block, "name");
      open_ = OpenCall{id ? *id : "", name ? *name : "", ""};
    }
  } else if (*type == "content_block_delta") {
    const nlohmann::json* delta = object_at(event, "delta");
    if (!delta) return true;
    // A "type" that is no text is a type not listed: ignored.
    const std::string* type_text = text_at(*delta, "type");
    const std::string_view kind = type_text ? std::string_view(*type_text) : std::string_view();
    if (kind == "text_delta") {
      if (const std::string* text = text_at(*delta, "text")) out.emplace_back(types::ChatEvent::Delta{*text});
    } else if (kind == "thinking_delta") {
      if (const std::string* text = text_at(*delta, "thinking"))
        out.emplace_back(types::ChatEvent::Thinking{*text});
    } else if (kind == "input_json_delta" && open_) {
      if (const std::string* piece = text_at(*delta, "partial_json")) {
        if (open_->arguments.size() + piece->size() > max_tool_input_bytes)
          throw Error("the arguments of tool call " + open_->id + " exceed " +
                      std::to_string(max_tool_input_bytes) + " bytes");
        open_->arguments += *piece;
      }
    }
  } else if (*type == "content_block_stop") {
    if (!open_) return true;
    OpenCall call = std::move(*open_);
    open_.reset();
    nlohmann::json input = nlohmann::json::object();
    if (!text::trim_ascii(call.arguments).empty()) {
      input = halvane::json::parse(call.arguments, types::ToolCall::max_input_depth);
      if (input.is_discarded()) {
        if (halvane::json::nesting_beyond(call.arguments, types::ToolCall::max_input_depth)) {
          throw Error("the tool call's input nests deeper than " +
                      std::to_string(types::ToolCall::max_input_depth) + " levels");
        }
        throw Error(openai_compat::json_error(call.arguments));
      }
    }
    out.emplace_back(types::ChatEvent::ToolCall{{std::move(call.id), std::move(call.name), std::move(input)}});
  } else if (*type == "message_stop") {
    finished_ = true;
    return false;
  } else if (*type == "error") {
    const nlohmann::json* error = object_at(event, "error");
    const std::string* message = error ? text_at(*error, "message") : nullptr;
    throw Error(message ? *message : "anthropic error");
  }
  return true;
}

}  // namespace halvane::providers::anthropic
