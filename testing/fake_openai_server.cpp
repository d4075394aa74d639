// halvane-fake-openai: an OpenAI-compatible chat service on a loopback port,
// for driving the whole application from outside (the web UI's end-to-end
// tests and benchmarks). It lists one model and streams a scripted answer:
//
//   "stream N"        N deltas "w1 ", "w2 ", …
//   anything else     "**Hello** from the fake model. You said: <text>", in pieces
//
//   halvane-fake-openai [--model ID]
//
// The first line of output is the base address (ending in "/v1"); it serves
// until its standard input closes.
#include <cstdlib>
#include <iostream>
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

std::vector<std::string> answer_pieces(const std::string& text) {
  static const std::regex many(R"(^stream (\d{1,6})\b)");
  std::smatch match;
  std::vector<std::string> pieces;
  if (std::regex_search(text, match, many)) {
    int n = std::stoi(match[1]);
    for (int i = 1; i <= n; ++i) pieces.push_back("w" + std::to_string(i) + " ");
    return pieces;
  }
  std::string whole = "**Hello** from the fake model. You said: " + text;
  for (std::size_t at = 0; at < whole.size(); at += 6) pieces.push_back(whole.substr(at, 6));
  return pieces;
}

Reply complete(const RecordedRequest& req, const std::string& model) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return Reply::json(400, R"({"error":{"message":"the body is not JSON"}})");
  std::vector<std::string> pieces = answer_pieces(last_user_text(body));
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
  std::string model = "fake-model";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--model" && i + 1 < argc)
      model = argv[++i];
    else {
      std::cerr << "usage: halvane-fake-openai [--model ID]\n";
      return 2;
    }
  }
  FakeHttpServer server;
  server.on("GET", "/v1/models", openai::model_list({model}));
  server.on("POST", "/v1/chat/completions", [model](const RecordedRequest& req) { return complete(req, model); });
  std::cout << server.url() << "/v1" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  return 0;
}
