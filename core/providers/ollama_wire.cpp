#include "providers/ollama_wire.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "providers/call_id.hpp"
#include "providers/model_names.hpp"
#include "providers/openai_compat.hpp"
#include "providers/openai_request.hpp"
#include "providers/openai_stream.hpp"
#include "util/error.hpp"
#include "util/json_text.hpp"
#include "util/record.hpp"

namespace halvane::providers::ollama {

namespace {

std::string role_name(types::Role role) { return std::string(record::enum_name(role)); }

const std::string* text_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

const nlohmann::json* at(const nlohmann::json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

std::string tool_name_for(const std::vector<types::ChatMessage>& messages, const std::string& call_id) {
  for (const auto& m : messages)
    for (const auto& call : m.tool_calls)
      if (call.id == call_id) return call.name;
  return "tool";
}

nlohmann::json message_json(const types::ChatMessage& m, const std::vector<types::ChatMessage>& all) {
  nlohmann::json out = {{"content", m.content}, {"role", role_name(m.role)}};
  if (!m.images.empty()) out["images"] = m.images;
  if (!m.tool_calls.empty()) {
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& call : m.tool_calls)
      calls.push_back({{"function", {{"arguments", call.input}, {"name", call.name}}}});
    out["tool_calls"] = std::move(calls);
  }
  if (m.tool_call_id) out["tool_name"] = tool_name_for(all, *m.tool_call_id);
  return out;
}

types::ToolCall tool_call(const nlohmann::json& element) {
  types::ToolCall call;
  if (const std::string* id = text_at(element, "id"))
    call.id = *id;
  else
    call.id = new_call_id();
  const nlohmann::json* function = at(&element, "function");
  if (const std::string* name = function ? text_at(*function, "name") : nullptr) call.name = *name;
  const nlohmann::json* arguments = at(function, "arguments");
  if (!arguments) {
    call.input = nullptr;
  } else if (arguments->is_string()) {
    const auto& text = arguments->get_ref<const std::string&>();
    auto parsed = halvane::json::parse(text, types::ToolCall::max_input_depth);
    call.input = parsed.is_discarded() ? nlohmann::json(text) : std::move(parsed);
  } else {
    // Inline arguments sit five levels into a line read with the outside limit.
    static_assert(halvane::json::max_depth - 5 <= types::ToolCall::max_input_depth);
    call.input = *arguments;
  }
  return call;
}

// A whole text read as a number, the way a strict parser reads it.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<float> positive(float value) {
  if (value > 0) return value;
  return std::nullopt;
}

// The first of the rules that applies is the only one tried from the details.
std::optional<float> params_from_details(const nlohmann::json* details) {
  const nlohmann::json* count = at(at(details, "model_info"), "general.parameter_count");
  if (count && count->is_number()) return positive(static_cast<float>(count->get<double>() / 1e9));
  const nlohmann::json* size = at(at(details, "details"), "parameter_size");
  if (!size || !size->is_string()) return std::nullopt;
  std::string_view text = size->get_ref<const std::string&>();
  if (auto whole = number<double>(text)) return positive(static_cast<float>(*whole / 1e9));
  while (!text.empty() && (text.back() == 'B' || text.back() == 'b')) text.remove_suffix(1);
  if (auto billions = number<float>(text)) return positive(*billions);
  return std::nullopt;
}

}  // namespace

nlohmann::json request_body(std::string_view model, const types::ChatRequest& request) {
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& m : request.messages) messages.push_back(message_json(m, request.messages));
  nlohmann::json body = {{"messages", std::move(messages)}, {"model", std::string(model)}, {"stream", true}};
  // The 32-bit value widened as it is (0.7 goes out as 0.699999988079071);
  // a value that is not finite is written as null.
  if (request.temperature) body["options"] = {{"temperature", static_cast<double>(*request.temperature)}};
  if (!request.tools.empty()) body["tools"] = tool_specs_json(request.tools);
  return body;
}

bool StreamReader::line(std::string_view line, std::vector<types::ChatEvent>& out) {
  auto value = halvane::json::parse(line);
  if (value.is_discarded()) throw Error(openai_compat::json_error(line));
  if (!value.is_object()) return true;
  if (const std::string* error = text_at(value, "error")) throw Error(*error);

  if (const nlohmann::json* message = at(&value, "message")) {
    if (const std::string* t = text_at(*message, "thinking"); t && !t->empty())
      out.emplace_back(types::ChatEvent::Thinking{*t});
    if (const std::string* t = text_at(*message, "content"); t && !t->empty())
      out.emplace_back(types::ChatEvent::Delta{*t});
    if (const nlohmann::json* calls = at(message, "tool_calls"); calls && calls->is_array())
      for (const auto& element : *calls) out.emplace_back(types::ChatEvent::ToolCall{tool_call(element)});
  }

  const nlohmann::json* done = at(&value, "done");
  if (done && done->is_boolean() && done->get<bool>()) {
    const nlohmann::json* prompt = at(&value, "prompt_eval_count");
    const nlohmann::json* eval = at(&value, "eval_count");
    out.emplace_back(types::ChatEvent::Done{prompt ? count_u32(*prompt) : std::nullopt,
                                            eval ? count_u32(*eval) : std::nullopt});
    finished_ = true;
    return false;
  }
  return true;
}

std::optional<std::uint32_t> count_u32(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  auto n = value.get<std::uint64_t>();
  constexpr std::uint64_t top = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n > top ? top : n);
}

std::vector<std::string> loaded_names(const nlohmann::json& ps) {
  std::vector<std::string> out;
  const nlohmann::json* models = at(&ps, "models");
  if (!models || !models->is_array()) return out;
  for (const auto& entry : *models)
    if (const std::string* name = text_at(entry, "name")) out.push_back(*name);
  return out;
}

types::Capabilities caps_from_details(const nlohmann::json* details) {
  types::Capabilities caps;
  if (const nlohmann::json* names = at(details, "capabilities"); names && names->is_array()) {
    for (const auto& name : *names) {
      if (!name.is_string()) continue;
      const auto& text = name.get_ref<const std::string&>();
      caps.vision = caps.vision || text == "vision";
      caps.tools = caps.tools || text == "tools";
      caps.thinking = caps.thinking || text == "thinking";
    }
  }
  if (const nlohmann::json* info = at(details, "model_info"); info && info->is_object()) {
    // Object keys iterate in ascending byte order; the first match decides.
    for (const auto& [key, value] : info->items()) {
      if (!key.ends_with(".context_length")) continue;
      caps.context_len = count_u32(value);
      break;
    }
  }
  return caps;
}

std::optional<float> params_b(const nlohmann::json* details, std::string_view name) {
  if (auto p = params_from_details(details)) return p;
  return params_from_name(name);
}

bool local_server(std::string_view base_url) {
  // The loopback test of the OpenAI-compatible rule parses the host out of
  // the address, so "localhost.example.com" or "localhost@remote" is not
  // taken for this machine; it decides "local" before anything else.
  return openai_compat::locality_of(base_url) == types::Locality::local;
}

std::vector<std::string> listed_names(const nlohmann::json& tags) {
  std::vector<std::string> out;
  const nlohmann::json* models = at(&tags, "models");
  if (!models || !models->is_array()) return out;
  for (const auto& entry : *models)
    if (const std::string* name = text_at(entry, "name")) out.push_back(*name);
  return out;
}

std::vector<types::ModelInfo> model_list(const nlohmann::json& tags, const std::vector<std::string>& loaded,
                                         const std::vector<std::optional<nlohmann::json>>& details,
                                         const std::string& provider_id, bool local) {
  std::vector<types::ModelInfo> out;
  const nlohmann::json* models = at(&tags, "models");
  if (!models || !models->is_array()) return out;
  std::size_t index = 0;
  for (const auto& entry : *models) {
    const std::string* name = text_at(entry, "name");
    if (!name) continue;
    const nlohmann::json* detail = index < details.size() && details[index] ? &*details[index] : nullptr;
    ++index;
    types::ModelInfo info;
    info.model_ref = {provider_id, *name};
    info.display_name = *name;
    info.caps = caps_from_details(detail);
    const nlohmann::json* remote = at(&entry, "remote_host");
    if ((remote && !remote->is_null()) || name->ends_with("cloud"))
      info.locality = types::Locality::cloud;
    else
      info.locality = local ? types::Locality::local : types::Locality::remote;
    info.params_b = params_b(detail, *name);
    if (const nlohmann::json* size = at(&entry, "size"); size && size->is_number_unsigned()) {
      auto bytes = size->get<std::uint64_t>();
      if (bytes > 0) info.size_bytes = bytes;
    }
    info.loaded = std::find(loaded.begin(), loaded.end(), *name) != loaded.end();
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace halvane::providers::ollama
