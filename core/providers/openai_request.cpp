#include "providers/openai_request.hpp"

#include <cstdlib>

#include "util/base64.hpp"
#include "util/json_text.hpp"
#include "util/record.hpp"

namespace halvane::providers {

namespace {

std::string role_name(types::Role role) { return std::string(record::enum_name(role)); }

nlohmann::json call_json(const types::ToolCall& call) {
  return {{"function", {{"arguments", json::write(call.input)}, {"name", call.name}}},
          {"id", call.id},
          {"type", "function"}};
}

nlohmann::json message_json(const types::ChatMessage& m) {
  if (m.tool_call_id)
    return {{"content", m.content}, {"role", "tool"}, {"tool_call_id", *m.tool_call_id}};
  if (!m.tool_calls.empty()) {
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& call : m.tool_calls) calls.push_back(call_json(call));
    return {{"content", m.content.empty() ? nlohmann::json(nullptr) : nlohmann::json(m.content)},
            {"role", "assistant"},
            {"tool_calls", std::move(calls)}};
  }
  if (m.images.empty()) return {{"content", m.content}, {"role", role_name(m.role)}};
  nlohmann::json parts = nlohmann::json::array();
  parts.push_back({{"text", m.content}, {"type", "text"}});
  for (const auto& image : m.images) {
    std::string url = "data:";
    url += image_media_type(image);
    url += ";base64,";
    url += image;
    parts.push_back({{"image_url", {{"url", std::move(url)}}}, {"type", "image_url"}});
  }
  return {{"content", std::move(parts)}, {"role", role_name(m.role)}};
}

}  // namespace

nlohmann::json tool_specs_json(const std::vector<types::ToolSpec>& specs) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& spec : specs)
    out.push_back({{"function",
                    {{"description", spec.description}, {"name", spec.name}, {"parameters", spec.input_schema}}},
                   {"type", "function"}});
  return out;
}

std::string_view image_media_type(std::string_view base64) {
  std::string head;
  try {
    head = base64::decode(base64.substr(0, 16));
  } catch (...) {
    return "image/png";
  }
  std::string_view h = head;
  if (h.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) return "image/gif";
  if (h.size() >= 12 && h.starts_with("RIFF") && h.substr(8, 4) == "WEBP") return "image/webp";
  return "image/png";
}

namespace openai_compat {

nlohmann::json messages_json(const std::vector<types::ChatMessage>& messages) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : messages) out.push_back(message_json(m));
  return out;
}

nlohmann::json request_body(std::string_view model, const types::ChatRequest& request) {
  nlohmann::json body = {
      {"messages", messages_json(request.messages)},
      {"model", std::string(model)},
      {"stream", true},
      {"stream_options", {{"include_usage", true}}},
  };
  // Written in the float's own shortest form: 0.7, not 0.699999988079071.
  if (request.temperature) body["temperature"] = json::f32(*request.temperature);
  if (!request.tools.empty()) body["tools"] = tool_specs_json(request.tools);
  return body;
}

}  // namespace openai_compat
}  // namespace halvane::providers
