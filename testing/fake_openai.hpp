#pragma once
// Pieces of the OpenAI chat-completions protocol for tests that play such a
// service on a FakeHttpServer: stream chunks as server-sent events, and
// replies that cut the event stream into pieces of a fixed size, so that
// lines and UTF-8 characters are split between network chunks.
//
//   server.on("POST", "/v1/chat/completions",
//             openai::stream({openai::content("Hel"), openai::content("lo"), openai::done()}, 5));
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_http_server.hpp"

namespace halvane::testing::openai {

// "data: " + compact JSON + "\n\n".
std::string event(const nlohmann::json& chunk);
// A chunk whose first choice carries `delta`.
std::string delta(const nlohmann::json& delta);
std::string content(const std::string& text);
std::string reasoning(const std::string& text);  // "reasoning_content"
// One tool-call fragment; absent parts are left out of the JSON.
std::string tool_fragment(std::optional<std::uint64_t> index, std::optional<std::string> id,
                          std::optional<std::string> name, std::optional<std::string> arguments);
std::string usage(std::uint64_t prompt, std::uint64_t completion);
std::string error(const std::string& message);
std::string done();  // "data: [DONE]\n\n"

// The events joined and cut into pieces of `piece` bytes (0: one piece),
// sent `gap` apart as a text/event-stream.
Reply stream(const std::vector<std::string>& events, std::size_t piece = 0,
             std::chrono::milliseconds gap = std::chrono::milliseconds(1), Ending ending = Ending::complete);

// A model list {"object":"list","data":[{"id":...,"object":"model"}, ...]}.
Reply model_list(const std::vector<std::string>& ids);

// The bodies of the chat requests `server` took for `model`, in order.
std::vector<nlohmann::json> chat_bodies(const FakeHttpServer& server, const std::string& model);

}  // namespace halvane::testing::openai
