#include "providers/cli_agent_output.hpp"

#include <gtest/gtest.h>

#include "testing/error_of.hpp"
#include "util/error.hpp"

namespace halvane::providers::cli_agent {
namespace {

using types::ChatEvent;
using nlohmann::json;

std::string error_of(CliKind kind, std::string_view line) {
  return halvane::testing::error_of([&] { read_line(kind, line); });
}

TEST(CliAgentOutput, ClaudeCodeLines) {
  struct Case {
    std::string line;
    std::optional<ChatEvent> event;
  };
  const std::vector<Case> cases = {
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}}})",
       ChatEvent::Delta{"Hi"}},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}}})",
       ChatEvent::Thinking{"hm"}},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":7}}})",
       ChatEvent::Delta{""}},
      {R"({"type":"stream_event","event":{"type":"message_start"}})", std::nullopt},
      {R"({"type":"result","usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":100,"output_tokens":7}})",
       ChatEvent::Done{115, 7}},
      {R"({"type":"result","is_error":false,"usage":{"input_tokens":-3,"output_tokens":1.5}})",
       ChatEvent::Done{0, std::nullopt}},
      {R"({"type":"result"})", ChatEvent::Done{0, std::nullopt}},
      {R"({"type":"assistant","message":{}})", std::nullopt},
      {R"({"type":5})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(read_line(CliKind::claude_code, c.line), c.event);
  }
  EXPECT_EQ(error_of(CliKind::claude_code, R"({"type":"result","is_error":true,"result":"Credit balance is too low"})"),
            "Credit balance is too low");
  EXPECT_EQ(error_of(CliKind::claude_code, R"({"type":"result","is_error":true})"), "Claude Code returned an error");
  EXPECT_NE(error_of(CliKind::claude_code, "not json"), "no error");
}

TEST(CliAgentOutput, OpencodeLines) {
  struct Case {
    std::string line;
    std::optional<ChatEvent> event;
  };
  const std::vector<Case> cases = {
      {R"({"type":"text","part":{"text":"Hello"}})", ChatEvent::Delta{"Hello"}},
      {R"({"type":"reasoning","part":{"text":"think"}})", ChatEvent::Thinking{"think"}},
      {R"({"type":"step_finish","part":{"reason":"stop","tokens":{"input":12,"output":3}}})", ChatEvent::Done{12, 3}},
      {R"({"type":"step_finish","part":{"reason":"stop","tokens":{"input":-1}}})",
       ChatEvent::Done{std::nullopt, std::nullopt}},
      {R"({"type":"step_finish","part":{"reason":"tool-calls"}})", std::nullopt},
      {R"({"type":"step_start","part":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(read_line(CliKind::open_code, c.line), c.event);
  }
  EXPECT_EQ(error_of(CliKind::open_code, R"({"type":"error","error":{"data":{"message":"model not found"}}})"),
            "model not found");
  EXPECT_EQ(error_of(CliKind::open_code, R"({"type":"error"})"), "opencode error");
}

TEST(CliAgentOutput, PlainTextLinesKeepTheirSpaces) {
  for (CliKind kind : {CliKind::codex, CliKind::gemini, CliKind::hermes})
    EXPECT_EQ(read_line(kind, "  indented {not json}"), ChatEvent(ChatEvent::Delta{"  indented {not json}\n"}));
}

TEST(CliAgentOutput, SafePrefixLength) {
  struct Case {
    std::string text;
    std::size_t shown;
  };
  const std::vector<Case> cases = {
      {"plain text", 10},      {"a <to", 2},          {"a <tool_cal", 2},   {"a <tool_call", 2},
      {"a <tool_callx", 2},    {"a <inv", 2},         {"a <invoke name", 2}, {"a <b", 4},
      {"a <tool_c <x", 12},    {"<t <to", 3},         {"x <invoke y <tool_call", 2},
      {"a < b", 5},            {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(safe_prefix_len(c.text), c.shown);
  }
}

// However the reply is cut into deltas, the user sees exactly the text before
// the markup, and the markup becomes one call.
TEST(CliAgentOutput, HoldBackNeverShowsPartOfAMarker) {
  const std::string plain = "I will write the plan. ";
  const std::string markup =
      "<tool_call name=\"write_file\">\n<arg name=\"path\">a.md</arg>\n</tool_call>";
  const std::string reply = plain + markup;
  for (std::size_t cut1 = 0; cut1 <= reply.size(); ++cut1) {
    for (std::size_t cut2 : {cut1, (cut1 + reply.size()) / 2}) {
      HoldBack held;
      std::string shown = held.append(reply.substr(0, cut1));
      shown += held.append(reply.substr(cut1, cut2 - cut1));
      shown += held.append(reply.substr(cut2));
      ASSERT_EQ(shown, plain) << "cut at " << cut1 << " and " << cut2;
      auto rest = held.finish({});
      EXPECT_EQ(rest.text, "");
      ASSERT_EQ(rest.calls.size(), 1u);
      EXPECT_EQ(rest.calls[0].input, json({{"path", "a.md"}}));
    }
  }
}

TEST(CliAgentOutput, HoldBackShowsUnfinishedMarkupAtTheEnd) {
  HoldBack held;
  EXPECT_EQ(held.append("Done. <tool_call name=\"x\">"), "Done. ");
  EXPECT_EQ(held.append(" more"), "");
  auto rest = held.finish({});
  EXPECT_EQ(rest.text, "<tool_call name=\"x\"> more");
  EXPECT_TRUE(rest.calls.empty());

  HoldBack prefix;
  EXPECT_EQ(prefix.append("a <to"), "a ");
  EXPECT_EQ(prefix.finish({}).text, "<to");
}

TEST(CliAgentOutput, Attributes) {
  EXPECT_EQ(attr(R"( name="write_file")", "name"), "write_file");
  EXPECT_EQ(attr(R"( name='a"b')", "name"), "a\"b");
  EXPECT_EQ(attr(R"( name="x&amp;")", "name"), "x&amp;");
  EXPECT_EQ(attr(R"( name=x)", "name"), std::nullopt);
  EXPECT_EQ(attr(R"( name="open)", "name"), std::nullopt);
  EXPECT_EQ(attr(R"( id="1")", "name"), std::nullopt);
}

TEST(CliAgentOutput, ParsesCallsWithSchemaTypes) {
  std::vector<types::ToolSpec> tools = {
      {"write_file", "", json::parse(R"({"properties":{"content":{"type":"string"},"n":{"type":"integer"}}})")}};
  const std::string text =
      "<tool_call name=\"write_file\">\n"
      "<arg name=\"content\">\n5\n</arg>\n"
      "<arg name=\"n\">\n5\n</arg>\n"
      "<arg name=\"flags\"> [1, \"a\"] </arg>\n"
      "<arg name=\"note\">not json</arg>\n"
      "<arg name=\"n\">6</arg>\n"
      "<arg>no name</arg>\n"
      "</tool_call>"
      "<tool_call name=\"unknown\"><arg name=\"content\">\r\n5\r\n</arg></tool_call>";
  auto calls = parse_calls(text, tools, 42);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "cli_42_0");
  EXPECT_EQ(calls[0].name, "write_file");
  EXPECT_EQ(calls[0].input, json::parse(R"({"content":"5","n":6,"flags":[1,"a"],"note":"not json"})"));
  EXPECT_EQ(calls[1].id, "cli_42_1");
  EXPECT_EQ(calls[1].input, json::parse(R"({"content":5})"));
}

TEST(CliAgentOutput, ParsesTheInvokeFormAfterTheToolCallForm) {
  const std::string text =
      "<tool_call name=\"first\"><arg name=\"a\">1</arg></tool_call>"
      "<invoke name=\"second\">\n<parameter name=\"q\">x</parameter>\n</invoke>";
  auto calls = parse_calls(text, {}, 1);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "first");
  EXPECT_EQ(calls[0].input, json({{"a", 1}}));
  EXPECT_EQ(calls[1].name, "second");
  EXPECT_EQ(calls[1].input, json({{"q", "x"}}));
  // Tool-call blocks are all taken first, so an invoke block before one is passed over.
  auto later = parse_calls("<invoke name=\"early\"></invoke><tool_call name=\"late\"></tool_call>", {}, 1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].name, "late");
}

TEST(CliAgentOutput, AnArgumentNestedPastWhatAStoredReplyHoldsStaysText) {
  // The input object is one level more, within what a stored step can hold.
  const std::size_t levels = types::ToolCall::max_input_depth - 1;
  const auto arg = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string text = "<tool_call name=\"a\"><arg name=\"ok\">" + arg(levels) +
                           "</arg><arg name=\"deep\">" + arg(levels + 1) + "</arg></tool_call>";
  auto calls = parse_calls(text, {}, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].input["ok"].is_array());
  EXPECT_EQ(calls[0].input["deep"], json(arg(levels + 1)));
}

TEST(CliAgentOutput, SkipsBlocksWithoutNameOrEnd) {
  EXPECT_TRUE(parse_calls("<tool_call><arg name=\"a\">1</arg></tool_call>", {}, 1).empty());
  EXPECT_TRUE(parse_calls("<tool_call name=\"a\"><arg name=\"a\">1</arg>", {}, 1).empty());
  auto calls = parse_calls("<tool_call><tool_call name=\"b\"></tool_call>", {}, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "b");
  EXPECT_EQ(calls[0].input, json::object());
}

TEST(CliAgentOutput, MarkersThatShareOneTagOrEnd) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      // The first marker's tag runs to the only ">", whose name it reads.
      {"<invoke <invoke name=\"a\">x</invoke>", {"a"}},
      {"<tool_call <tool_call name='b'><tool_call name=\"c\"></tool_call>", {"b"}},
      {"<tool_call name=\"a\"><tool_call name=\"b\"></tool_call></tool_call>", {"a"}},
      {"<tool_call name=\"a\"><invoke name=\"b\"></invoke></tool_call><invoke name=\"c\"></invoke>", {"a", "c"}},
      {"<invoke name=\"a\"</invoke>", {"a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& call : parse_calls(c.text, {}, 1)) names.push_back(call.name);
    EXPECT_EQ(names, c.names) << c.text;
  }
}

// Megabytes of markers that never close: each step once searched the whole
// rest of the text again, which took minutes for this much.
TEST(CliAgentOutput, ManyUnclosedMarkersParseInLinearTime) {
  std::string text;
  while (text.size() < (4u << 20)) text += "<invoke ";
  EXPECT_TRUE(parse_calls(text, {}, 1).empty());
  text.clear();
  while (text.size() < (4u << 20)) text += "<tool_call name=\"a\">";
  EXPECT_TRUE(parse_calls(text, {}, 1).empty());
  // One closing tag at the very end: the last marker's call is found.
  text += "<arg name=\"k\">1</arg></tool_call>";
  auto calls = parse_calls(text, {}, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "a");
  text.assign(4u << 20, '<');
  text += "<invoke name=\"z\" x=\"" + std::string(1u << 20, 'q');
  EXPECT_TRUE(parse_calls(text, {}, 1).empty());
}

}  // namespace
}  // namespace halvane::providers::cli_agent
