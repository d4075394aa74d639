#include "testing/fake_openai.hpp"

namespace halvane::testing::openai {

std::string event(const nlohmann::json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

std::string delta(const nlohmann::json& d) {
  return event({{"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"choices", nlohmann::json::array({{{"index", 0}, {"delta", d}, {"finish_reason", nullptr}}})}});
}

std::string content(const std::string& text) { return delta({{"content", text}}); }

std::string reasoning(const std::string& text) { return delta({{"reasoning_content", text}}); }

std::string tool_fragment(std::optional<std::uint64_t> index, std::optional<std::string> id,
                          std::optional<std::string> name, std::optional<std::string> arguments) {
  nlohmann::json fragment = nlohmann::json::object();
  if (index) fragment["index"] = *index;
  if (id) {
    fragment["id"] = *id;
    fragment["type"] = "function";
  }
  nlohmann::json function = nlohmann::json::object();
  if (name) function["name"] = *name;
  if (arguments) function["arguments"] = *arguments;
  if (!function.empty()) fragment["function"] = function;
  return delta({{"tool_calls", nlohmann::json::array({fragment})}});
}

std::string usage(std::uint64_t prompt, std::uint64_t completion) {
  return event({{"choices", nlohmann::json::array()},
                {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion},
                           {"total_tokens", prompt + completion}}}});
}

std::string error(const std::string& message) {
  return event({{"error", {{"message", message}, {"type", "server_error"}}}});
}

std::string done() { return "data: [DONE]\n\n"; }

Reply stream(const std::vector<std::string>& events, std::size_t piece, std::chrono::milliseconds gap,
             Ending ending) {
  std::string body;
  for (const auto& e : events) body += e;
  std::vector<std::string> pieces;
  if (piece == 0 || body.empty()) {
    pieces.push_back(body);
  } else {
    for (std::size_t at = 0; at < body.size(); at += piece) pieces.push_back(body.substr(at, piece));
  }
  return Reply::stream(std::move(pieces), gap, "text/event-stream").ending_with(ending);
}

Reply model_list(const std::vector<std::string>& ids) {
  nlohmann::json data = nlohmann::json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "test"}});
  return Reply::json(200, nlohmann::json{{"object", "list"}, {"data", data}}.dump());
}

std::vector<nlohmann::json> chat_bodies(const FakeHttpServer& server, const std::string& model) {
  std::vector<nlohmann::json> out;
  for (const auto& r : server.requests()) {
    if (r.path != "/chat/completions") continue;
    nlohmann::json body = nlohmann::json::parse(r.body);
    if (body["model"] == model) out.push_back(std::move(body));
  }
  return out;
}

}  // namespace halvane::testing::openai
