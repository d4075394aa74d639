#pragma once
// Reads the server-sent events of an OpenAI-compatible chat reply, one line
// at a time. Answer and reasoning text come out as they arrive; tool-call
// fragments are only joined while streaming and parsed once, at the end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "types/event.hpp"

namespace halvane::providers::openai_compat {

class StreamReader {
 public:
  // A server's index decides an allocation, so it is bounded; so is what the
  // pending calls may hold in all.
  static constexpr std::size_t max_tool_calls = 128;
  static constexpr std::size_t max_tool_call_bytes = 16u << 20;

  struct Text {
    bool thinking = false;  // reasoning text rather than answer text
    std::string text;
  };
  struct Call {
    std::string id;  // as sent; empty when the service gave none
    std::string name;
    nlohmann::json input;
  };

  // Reads one line of the body. Texts to send go to `out` in order. Returns
  // false once "[DONE]" has arrived (later lines must not be fed). Throws
  // halvane::Error for a payload that is not JSON, an error the service
  // reports in the stream, or fragments past the limits.
  bool line(std::string_view line, std::vector<Text>& out);

  // Whether the end marker arrived.
  bool finished() const { return finished_; }
  // Whether the reply is complete once its body has ended cleanly: after the
  // end marker, or after a chunk that carried a finish reason (servers that
  // never send the marker: llama.cpp's before late 2024, text-generation-
  // inference before mid 2024, some forks still).
  bool complete_at_end() const { return finished_ || finish_seen_; }

  // The complete calls in index order: calls without a name are dropped,
  // empty arguments read as {}, arguments that are not JSON as that text.
  std::vector<Call> calls() const;

  std::optional<std::uint32_t> input_tokens() const { return input_tokens_; }
  // What one line says, as the readers inside take it in.
  struct Chunk;
  struct Fragment;
  std::optional<std::uint32_t> output_tokens() const { return output_tokens_; }

 private:
  struct Pending {
    std::string id, name, arguments;
  };
  bool apply(Chunk& chunk, std::vector<Text>& out);
  void fragment(Fragment& f);

  std::vector<Pending> pending_;
  std::size_t pending_bytes_ = 0;
  std::optional<std::uint32_t> input_tokens_, output_tokens_;
  bool finished_ = false;
  bool finish_seen_ = false;
};

// A StreamReader whose texts come out as the chat events pump() passes on.
class EventReader {
 public:
  explicit EventReader(StreamReader& reader) : reader_(reader) {}
  bool line(std::string_view line, std::vector<types::ChatEvent>& out);

 private:
  StreamReader& reader_;
  std::vector<StreamReader::Text> texts_;
};

// The JSON reader's error text for text that does not parse.
std::string json_error(std::string_view text);

}  // namespace halvane::providers::openai_compat
