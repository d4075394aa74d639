#include "providers/openai_stream.hpp"

#include <limits>

#include "util/error.hpp"
#include "util/text.hpp"
#include "util/json_text.hpp"
#include "util/record.hpp"

namespace halvane::providers::openai_compat {

namespace {

std::optional<std::uint32_t> count(const nlohmann::json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_unsigned()) return std::nullopt;
  auto n = it->get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

const std::string* text_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}


}  // namespace

std::string json_error(std::string_view text) {
  try {
    record::read_text(text, [](const record::Node&) { return 0; });
  } catch (const Error& e) {
    return e.what();
  }
  return "invalid JSON";
}

bool StreamReader::line(std::string_view line, std::vector<Text>& out) {
  if (!line.starts_with("data:")) return true;
  std::string_view payload = line.substr(5);
  while (!payload.empty() && (payload.front() == ' ' || payload.front() == '\t')) payload.remove_prefix(1);
  if (payload == "[DONE]") {
    finished_ = true;
    return false;
  }
  auto chunk = halvane::json::parse(payload);
  if (chunk.is_discarded()) throw Error(json_error(payload));
  if (!chunk.is_object()) return true;

  if (auto error = chunk.find("error"); error != chunk.end())
    if (const std::string* message = text_at(*error, "message")) throw Error(*message);
  // vLLM reports a failure mid-stream as an error object of its own, then
  // ends the stream as if the reply were complete.
  if (const std::string* object = text_at(chunk, "object"); object && *object == "error")
    if (const std::string* message = text_at(chunk, "message")) throw Error(*message);

  if (auto usage = chunk.find("usage"); usage != chunk.end() && !usage->is_null()) {
    input_tokens_ = usage->is_object() ? count(*usage, "prompt_tokens") : std::nullopt;
    output_tokens_ = usage->is_object() ? count(*usage, "completion_tokens") : std::nullopt;
  }

  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return true;
  const nlohmann::json& first = choices->front();
  if (!first.is_object()) return true;
  if (const std::string* reason = text_at(first, "finish_reason"); reason && !reason->empty()) finish_seen_ = true;
  auto delta_it = first.find("delta");
  if (delta_it == first.end() || !delta_it->is_object()) return true;
  const nlohmann::json& delta = *delta_it;

  for (const char* key : {"reasoning_content", "reasoning"})
    if (const std::string* t = text_at(delta, key); t && !t->empty()) out.push_back({true, *t});
  if (const std::string* t = text_at(delta, "content"); t && !t->empty()) out.push_back({false, *t});

  if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array())
    for (const auto& f : *calls) fragment(f);
  return true;
}

void StreamReader::fragment(const nlohmann::json& f) {
  std::size_t index = pending_.size();
  if (f.is_object()) {
    if (auto it = f.find("index"); it != f.end() && it->is_number_unsigned()) {
      auto wanted = it->get<std::uint64_t>();
      if (wanted >= max_tool_calls)
        throw Error("tool call index " + std::to_string(wanted) + " is out of range (at most " +
                    std::to_string(max_tool_calls - 1) + ")");
      index = static_cast<std::size_t>(wanted);
    }
  }
  if (index >= max_tool_calls)
    throw Error("the reply opened more than " + std::to_string(max_tool_calls) + " tool calls");
  if (index >= pending_.size()) pending_.resize(index + 1);
  Pending& call = pending_[index];
  if (!f.is_object()) return;
  if (const std::string* id = text_at(f, "id")) {
    pending_bytes_ = pending_bytes_ - call.id.size() + id->size();
    call.id = *id;
  }
  if (auto fn = f.find("function"); fn != f.end()) {
    const std::string* name = text_at(*fn, "name");
    const std::string* arguments = text_at(*fn, "arguments");
    if (name) {
      call.name += *name;
      pending_bytes_ += name->size();
    }
    if (arguments) {
      call.arguments += *arguments;
      pending_bytes_ += arguments->size();
    }
  }
  if (pending_bytes_ > max_tool_call_bytes)
    throw Error("the reply's tool calls are larger than " + std::to_string(max_tool_call_bytes) + " bytes");
}

bool EventReader::line(std::string_view line, std::vector<types::ChatEvent>& out) {
  texts_.clear();
  const bool more = reader_.line(line, texts_);
  for (auto& t : texts_) {
    if (t.thinking)
      out.emplace_back(types::ChatEvent::Thinking{std::move(t.text)});
    else
      out.emplace_back(types::ChatEvent::Delta{std::move(t.text)});
  }
  return more;
}

std::vector<StreamReader::Call> StreamReader::calls() const {
  std::vector<Call> out;
  for (const Pending& p : pending_) {
    if (p.name.empty()) continue;
    Call call{p.id, p.name, nlohmann::json::object()};
    if (!halvane::text::trim_ascii(p.arguments).empty()) {
      call.input = halvane::json::parse(p.arguments);
      if (call.input.is_discarded()) call.input = p.arguments;
    }
    out.push_back(std::move(call));
  }
  return out;
}

}  // namespace halvane::providers::openai_compat
