// halvane-fake-openai: an OpenAI-compatible chat service on a loopback port,
// for driving the whole application from outside (the web UI's end-to-end
// tests and benchmarks). It lists its models and streams a scripted answer
// to the last user message:
//
//   "stream N"                   N deltas "w1 ", "w2 ", …
//   "tool NAME {JSON}[ id=ID]"   a call of the tool NAME with those arguments
//                                (id "call_<n>" unless given); once the tool's
//                                result is back: "Tool said: <result>"
//   "hold"                       "Holding on" and then nothing more, the
//                                stream left open until the client goes
//   "think"                      reasoning first, then "Thought it through."
//   anything else     "**Hello** from the fake model. You said: <text>", in pieces
//
//   halvane-fake-openai [--model ID]...   (default: one model, fake-model)
//
// The first line of output is the base address (ending in "/v1"); it serves
// until its standard input closes.
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_http_server.hpp"
#include "testing/fake_openai.hpp"

using namespace halvane::testing;
using nlohmann::json;

namespace {

std::string last_user_text(const json& body) {
  std::string text;
  if (!body.contains("messages") || !body["messages"].is_array()) return text;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") != "user") continue;
    if (m.contains("content") && m["content"].is_string()) text = m["content"].get<std::string>();
  }
  return text;
}

// The content of the last message when a tool's result is what came last.
std::optional<std::string> tool_result(const json& body) {
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) return std::nullopt;
  const json& last = body["messages"].back();
  if (last.value("role", "") != "tool") return std::nullopt;
  return last.contains("content") && last["content"].is_string() ? last["content"].get<std::string>() : "";
}

std::vector<std::string> cut(const std::string& whole) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < whole.size(); at += 6) pieces.push_back(whole.substr(at, 6));
  return pieces;
}

std::atomic<int> calls_made{0};

std::vector<std::string> answer_pieces(const std::string& text) {
  static const std::regex many(R"(^stream (\d{1,6})\b)");
  std::smatch match;
  std::vector<std::string> pieces;
  if (std::regex_search(text, match, many)) {
    int n = std::stoi(match[1]);
    for (int i = 1; i <= n; ++i) pieces.push_back("w" + std::to_string(i) + " ");
    return pieces;
  }
  return cut("**Hello** from the fake model. You said: " + text);
}

// The events of a streamed answer other than plain text, if the text asks
// for one.
std::optional<Reply> scripted_stream(const json& body, const std::string& text) {
  static const std::regex tool(R"(^tool (\S+) (\{.*\})(?: id=(\S+))?\s*$)");
  std::smatch match;
  std::vector<std::string> events;
  if (auto result = tool_result(body)) {
    for (const auto& p : cut("Tool said: " + result->substr(0, 80))) events.push_back(openai::content(p));
  } else if (std::regex_match(text, match, tool)) {
    std::string id = match[3].matched ? match[3].str() : "call_" + std::to_string(++calls_made);
    events.push_back(openai::tool_fragment(0, id, match[1].str(), match[2].str()));
    events.push_back(openai::delta(json::object()));
  } else if (text == "hold") {
    events.push_back(openai::content("Holding on"));
    return openai::stream(events, 0, std::chrono::milliseconds(0), Ending::stall);
  } else if (text == "think") {
    for (const auto& p : cut("Pondering the question.")) events.push_back(openai::reasoning(p));
    events.push_back(openai::content("Thought it through."));
  } else {
    return std::nullopt;
  }
  events.push_back(openai::usage(5, 3));
  events.push_back(openai::done());
  return openai::stream(events, 0, std::chrono::milliseconds(0));
}

Reply complete(const RecordedRequest& req, const std::string& model) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return Reply::json(400, R"({"error":{"message":"the body is not JSON"}})");
  const std::string text = last_user_text(body);
  if (body.value("stream", false))
    if (auto reply = scripted_stream(body, text)) return *reply;
  std::vector<std::string> pieces = answer_pieces(text);
  if (!body.value("stream", false)) {
    std::string all;
    for (const auto& p : pieces) all += p;
    json out = {{"id", "chatcmpl-1"},
                {"object", "chat.completion"},
                {"model", model},
                {"choices", json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", all}}},
                                          {"finish_reason", "stop"}}})},
                {"usage", {{"prompt_tokens", 5}, {"completion_tokens", pieces.size()}}}};
    return Reply::json(200, out.dump());
  }
  std::vector<std::string> events;
  for (const auto& p : pieces) events.push_back(openai::content(p));
  events.push_back(openai::delta(json::object()));
  events.push_back(openai::usage(5, pieces.size()));
  events.push_back(openai::done());
  return openai::stream(events, 0, std::chrono::milliseconds(0));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> models;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--model" && i + 1 < argc)
      models.push_back(argv[++i]);
    else {
      std::cerr << "usage: halvane-fake-openai [--model ID]...\n";
      return 2;
    }
  }
  FakeHttpServer server;
  if (models.empty()) models.push_back("fake-model");
  server.on("GET", "/v1/models", openai::model_list(models));
  server.on("POST", "/v1/chat/completions", [model = models.front()](const RecordedRequest& req) {
    return complete(req, model);
  });
  std::cout << server.url() << "/v1" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  return 0;
}
