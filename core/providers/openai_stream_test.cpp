#include "providers/openai_stream.hpp"

#include <gtest/gtest.h>

#include "util/error.hpp"

namespace halvane::providers::openai_compat {
namespace {

using Texts = std::vector<StreamReader::Text>;

// Feeds the lines until the end marker; returns the texts.
Texts feed(StreamReader& r, const std::vector<std::string>& lines) {
  Texts out;
  for (const auto& l : lines)
    if (!r.line(l, out)) break;
  return out;
}

std::string error_of(const std::vector<std::string>& lines) {
  StreamReader r;
  try {
    feed(r, lines);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(OpenAiStream, ReasoningThenAnswerText) {
  StreamReader r;
  auto texts = feed(r, {
                           R"(data: {"choices":[{"delta":{"reasoning_content":"a","reasoning":"b","content":"c"}}]})",
                           R"(data:{"choices":[{"delta":{"content":""}},{"delta":{"content":"ignored"}}]})",
                           R"(data: {"choices":[{"delta":{"content":"d","role":"assistant"}}]})",
                       });
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_TRUE(texts[0].thinking);
  EXPECT_EQ(texts[0].text, "a");
  EXPECT_TRUE(texts[1].thinking);
  EXPECT_EQ(texts[1].text, "b");
  EXPECT_FALSE(texts[2].thinking);
  EXPECT_EQ(texts[2].text, "c");
  EXPECT_EQ(texts[3].text, "d");
  EXPECT_FALSE(r.finished());
}

TEST(OpenAiStream, IgnoresLinesThatAreNotData) {
  StreamReader r;
  auto texts = feed(r, {"event: message", "id: 7", ": keep-alive", "Data: {}", "retry: 10",
                        R"(data: {"choices":[]})", R"(data: {"object":"x"})", "data: 5"});
  EXPECT_TRUE(texts.empty());
}

TEST(OpenAiStream, StopsAtDone) {
  StreamReader r;
  Texts out;
  EXPECT_FALSE(r.line("data: [DONE]", out));
  EXPECT_TRUE(r.finished());
}

TEST(OpenAiStream, UsageReplacesBothCounts) {
  StreamReader r;
  feed(r, {R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":5}})"});
  EXPECT_EQ(r.input_tokens(), 12u);
  EXPECT_EQ(r.output_tokens(), 5u);
  feed(r, {R"(data: {"usage":null})"});
  EXPECT_EQ(r.input_tokens(), 12u);
  feed(r, {R"(data: {"usage":{"prompt_tokens":-1,"completion_tokens":7}})"});
  EXPECT_EQ(r.input_tokens(), std::nullopt);
  EXPECT_EQ(r.output_tokens(), 7u);
  feed(r, {R"(data: {"usage":{"prompt_tokens":5000000000,"completion_tokens":1.5}})"});
  EXPECT_EQ(r.input_tokens(), std::nullopt);
  EXPECT_EQ(r.output_tokens(), std::nullopt);
}

TEST(OpenAiStream, JoinsToolCallFragmentsByIndex) {
  StreamReader r;
  feed(r, {
              R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c2","function":{"name":"wri","arguments":"{\"pa"}}]}}]})",
              R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"read","arguments":""}}]}}]})",
              R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"te","arguments":"th\":\"a\","}}]}}]})",
              R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c2b","function":{"arguments":"\"n\":1}"}}]}}]})",
          });
  auto calls = r.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "c1");
  EXPECT_EQ(calls[0].name, "read");
  EXPECT_EQ(calls[0].input, nlohmann::json::object());
  EXPECT_EQ(calls[1].id, "c2b");
  EXPECT_EQ(calls[1].name, "write");
  EXPECT_EQ(calls[1].input.dump(), R"({"n":1,"path":"a"})");
}

TEST(OpenAiStream, FragmentsWithoutIndexOpenNewCalls) {
  StreamReader r;
  feed(r, {
              R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"name":"a","arguments":"not json"}},{"function":{"name":"b","arguments":" "}}]}}]})",
              R"(data: {"choices":[{"delta":{"tool_calls":[{"index":4,"function":{"name":"c","arguments":"[1]"}}]}}]})",
              R"(data: {"choices":[{"delta":{"tool_calls":[{"index":"x","function":{"arguments":"{}"}}]}}]})",
          });
  auto calls = r.calls();
  ASSERT_EQ(calls.size(), 3u);  // the nameless ones at 2, 3 and 5 are dropped
  EXPECT_EQ(calls[0].name, "a");
  EXPECT_EQ(calls[0].input, nlohmann::json("not json"));
  EXPECT_EQ(calls[1].input, nlohmann::json::object());
  EXPECT_EQ(calls[2].name, "c");
  EXPECT_EQ(calls[2].input, nlohmann::json::parse("[1]"));
  EXPECT_EQ(calls[0].id, "");
}

TEST(OpenAiStream, FailuresHaveClearTexts) {
  EXPECT_EQ(error_of({R"(data: {"error":{"message":"model overloaded"}})"}), "model overloaded");
  EXPECT_NE(error_of({"data: {not json"}), "no error");
  EXPECT_NE(error_of({"data:"}), "no error");
  EXPECT_EQ(error_of({R"(data: {"choices":[{"delta":{"tool_calls":[{"index":4000000000,"function":{"name":"x"}}]}}]})"}),
            "tool call index 4000000000 is out of range (at most 127)");
  std::string many = R"(data: {"choices":[{"delta":{"tool_calls":[)";
  for (int i = 0; i < 129; ++i) many += std::string(i ? "," : "") + R"({"function":{"name":"x"}})";
  many += "]}}]}";
  EXPECT_EQ(error_of({many}), "the reply opened more than 128 tool calls");
  // An "error" without a text message is not an error of the stream.
  EXPECT_EQ(error_of({R"(data: {"error":{"code":5}})"}), "no error");
  // vLLM's failure in the middle of a stream.
  EXPECT_EQ(error_of({R"(data: {"object":"error","message":"out of memory","type":"InternalServerError","code":500})"}),
            "out of memory");
}

TEST(OpenAiStream, BoundsWhatPendingCallsHold) {
  StreamReader r;
  std::string piece(1 << 20, 'x');
  std::string line = R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + piece +
                     R"("}}]}}]})";
  Texts out;
  EXPECT_THROW(
      {
        for (int i = 0; i < 20; ++i) r.line(line, out);
      },
      Error);
}

// What a line yields, in one text: texts ("T:" reasoning, "A:" answer), the
// token counts, the calls, or the error.
std::string yield_of(const std::string& payload) {
  StreamReader r;
  Texts out;
  try {
    r.line("data: " + payload, out);
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
  std::string seen;
  for (const auto& t : out) seen += (t.thinking ? "T:" : "A:") + t.text + " ";
  auto count = [](std::optional<std::uint32_t> n) { return n ? std::to_string(*n) : std::string("-"); };
  seen += "in=" + count(r.input_tokens()) + " out=" + count(r.output_tokens());
  for (const auto& c : r.calls()) seen += " call " + c.id + " " + c.name + " " + c.input.dump();
  return seen;
}

TEST(OpenAiStream, ReadsEveryPayloadAsTheJsonReaderDoes) {
  // Lines the fast reader takes itself and lines it leaves to the JSON
  // reader must come out the same: later duplicates win, only plain digits
  // are counts, and malformed text fails with the JSON reader's text.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  struct Case {
    std::string payload;
    std::string yields;
  };
  const std::vector<Case> cases = {
      {R"({"choices":[{"delta":{"content":"a"},"delta":{"reasoning":"b"}}]})", "T:b in=- out=-"},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", "in=- out=-"},
      {R"({"choices":[{"delta":{"content":"a","content":7}}]})", "in=- out=-"},
      {R"({"choices":[5,{"delta":{"content":"a"}}]})", "in=- out=-"},
      {R"({"choices":[{"delta":{"con\u0074ent":"k"}}]})", "A:k in=- out=-"},
      {R"({"choices":[{"delta":{"content":"caf\u00e9 \ud83d\ude00"}}]})", "A:café 😀 in=- out=-"},
      {R"({"x":)" + deep + R"(,"choices":[{"delta":{"content":"deep"}}]})", "A:deep in=- out=-"},
      {R"({"usage":{"prompt_tokens":-0,"completion_tokens":7}})", "in=- out=7"},
      {R"({"usage":{"prompt_tokens":1.0,"completion_tokens":1e2}})", "in=- out=-"},
      {R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":4294967296}})", "in=- out=-"},
      {R"({"usage":{"prompt_tokens":4294967295 ,"completion_tokens":0}})", "in=4294967295 out=0"},
      {R"({"usage":{"prompt_tokens":3},"usage":null})", "in=- out=-"},
      {R"({"error":{"message":"boom"},"error":null})", "in=- out=-"},
      {R"({"error":{"message":"first"},"error":{"message":"boom"}})", "error: boom"},
      {R"({"object":"err\u006fr","message":"boom"})", "error: boom"},
      {R"({"object":"error","object":"chunk","message":"boom"})", "in=- out=-"},
      {R"({"object":["error"],"message":"boom"})", "in=- out=-"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c","function":{"name":"f","arguments":"{\"a\":1}"}}]}}]})",
       "in=- out=- call c f {\"a\":1}"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"c","function":{"name":"f"}}]}}]})",
       "in=- out=- call c f {}"},
      {R"({"choices":[{"delta":{"content":"a"}}]} x)", "error: " + json_error(R"({"choices":[{"delta":{"content":"a"}}]} x)")},
      {R"({"choices":[{"delta":{"content":"\ud800"}}]})", "error: " + json_error(R"({"choices":[{"delta":{"content":"\ud800"}}]})")},
      {R"({"choices":[{"delta":{"content":"a"}}],})", "error: " + json_error(R"({"choices":[{"delta":{"content":"a"}}],})")},
  };
  for (const auto& c : cases) EXPECT_EQ(yield_of(c.payload), c.yields) << c.payload;
}

}  // namespace
}  // namespace halvane::providers::openai_compat
