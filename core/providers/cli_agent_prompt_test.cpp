#include "providers/cli_agent_prompt.hpp"

#include <gtest/gtest.h>

#include "testing/provider_chat.hpp"

namespace halvane::providers::cli_agent {
namespace {

using types::ChatMessage;
using types::ChatRequest;
using types::Role;

using testing::message;

constexpr std::string_view header =
    "Continue this conversation as the Assistant. Reply to the latest user message, using any tool results that "
    "follow it.\n\n";

TEST(CliAgentPrompt, ALoneMessageWithoutToolsIsPassedOnAsItIs) {
  for (Role role : {Role::user, Role::system}) {
    ChatRequest r;
    r.messages = {message(role, "  Fix the bug.\n")};
    EXPECT_EQ(render_prompt(r), "  Fix the bug.\n");
  }
}

TEST(CliAgentPrompt, SystemUserAndTwoToolsRenderExactly) {
  ChatRequest r;
  r.messages = {message(Role::system, "Be brief."), message(Role::user, "List the files.")};
  r.tools = {{"list_files", "  Lists the files of a folder.\n", nlohmann::json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")},
             {"read_file", "Reads a file.", nlohmann::json::parse(R"({"properties":{},"type":"object"})")}};
  const std::string expected = std::string(header) +
                               "## Tools\n"
                               "Halvane runs tools for you. Your own built-in tools are switched off and the working "
                               "directory you were started in is an empty scratch folder: ignore it, and work only "
                               "through the tools below. To call a tool, write a block like this in your reply:\n"
                               "\n"
                               "<tool_call name=\"write_file\">\n"
                               "<arg name=\"path\">notes/plan.md</arg>\n"
                               "<arg name=\"content\">\n"
                               "# Plan\n"
                               "...\n"
                               "</arg>\n"
                               "</tool_call>\n"
                               "\n"
                               "- Write string values exactly as they are: no quotes, no escaping. Write numbers, "
                               "booleans, arrays and objects as JSON.\n"
                               "- You can make several calls in one reply. Stop writing straight after your last "
                               "</tool_call>: Halvane runs the calls and gives you their output as <tool_result> "
                               "blocks. Never write a <tool_result> yourself, and never claim a tool did something "
                               "before you have seen its result.\n"
                               "- When you don't need a tool, just answer, without any <tool_call>.\n"
                               "\n"
                               "Available tools:\n"
                               "\n"
                               "<tool name=\"list_files\">\n"
                               "Lists the files of a folder.\n"
                               "Arguments (JSON Schema): {\"properties\":{\"path\":{\"type\":\"string\"}},\"type\":\"object\"}\n"
                               "</tool>\n\n"
                               "<tool name=\"read_file\">\n"
                               "Reads a file.\n"
                               "Arguments (JSON Schema): {\"properties\":{},\"type\":\"object\"}\n"
                               "</tool>\n\n"
                               "System: Be brief.\n\n"
                               "User: List the files.\n\n";
  EXPECT_EQ(render_prompt(r), expected);
}

TEST(CliAgentPrompt, AssistantCallsAndToolResultsRenderExactly) {
  ChatRequest r;
  ChatMessage assistant = message(Role::assistant, "Writing it now.  \n");
  assistant.tool_calls = {{"c1", "write_file", nlohmann::json::parse(R"({"b":"two words","a":5,"c":{"x":[1,true]}})")},
                          {"c2", "ping", nlohmann::json::array({1})}};
  ChatMessage result = message(Role::tool, "ok\n\n");
  result.tool_call_id = "c1";
  ChatMessage stray = message(Role::tool, "lost");
  stray.tool_call_id = "nobody";
  ChatMessage bare = message(Role::tool, "no id");
  r.messages = {message(Role::user, "Save it."), assistant, result, stray, bare};
  const std::string expected = std::string(header) +
                               "User: Save it.\n\n"
                               "Assistant: Writing it now.\n\n"
                               "<tool_call name=\"write_file\">\n"
                               "<arg name=\"a\">5</arg>\n"
                               "<arg name=\"b\">two words</arg>\n"
                               "<arg name=\"c\">{\"x\":[1,true]}</arg>\n"
                               "</tool_call>\n\n"
                               "<tool_call name=\"ping\">\n"
                               "</tool_call>\n\n"
                               "<tool_result name=\"write_file\">\nok\n</tool_result>\n\n"
                               "<tool_result name=\"\">\nlost\n</tool_result>\n\n"
                               "<tool_result name=\"\">\nno id\n</tool_result>\n\n";
  EXPECT_EQ(render_prompt(r), expected);
}

TEST(CliAgentPrompt, ImagesAreNeverIncluded) {
  ChatRequest r;
  r.messages = {message(Role::user, "What is this?"), message(Role::user, "And this?")};
  r.messages[0].images = {"aGVsbG8="};
  EXPECT_EQ(render_prompt(r), std::string(header) + "User: What is this?\n\nUser: And this?\n\n");
}

TEST(CliAgentPrompt, CutPromptEndsOnACharacterBoundary) {
  std::string ascii(200'000, 'x');
  EXPECT_EQ(cut_prompt(ascii).size(), max_argument_prompt);
  // "é" is two bytes; put one across the limit.
  std::string straddling(max_argument_prompt - 1, 'x');
  straddling += "\xC3\xA9";
  straddling += std::string(1000, 'y');
  EXPECT_EQ(cut_prompt(straddling), std::string(max_argument_prompt - 1, 'x'));
  EXPECT_EQ(cut_prompt("short"), "short");
}

TEST(CliAgentPrompt, ArgumentsOfEveryKind) {
  const std::filesystem::path box = "/tmp/router-cli-1-abc";
  struct Case {
    CliKind kind;
    std::string model;
    std::vector<std::string> args;
    bool on_stdin;
  };
  const std::vector<Case> cases = {
      {CliKind::claude_code, "default",
       {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--tools", "",
        "--strict-mcp-config", "--no-session-persistence"},
       true},
      {CliKind::claude_code, "opus",
       {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--tools", "",
        "--strict-mcp-config", "--no-session-persistence", "--model", "opus"},
       true},
      {CliKind::codex, "default", {"exec", "--skip-git-repo-check", "--sandbox", "read-only", "-"}, true},
      {CliKind::codex, "o4", {"exec", "--skip-git-repo-check", "--sandbox", "read-only", "-m", "o4", "-"}, true},
      {CliKind::gemini, "default", {"-p", ""}, true},
      {CliKind::gemini, "pro", {"-m", "pro", "-p", ""}, true},
      {CliKind::hermes, "default", {"--ignore-rules", "-z", "PROMPT"}, false},
      {CliKind::hermes, "h4", {"--ignore-rules", "-m", "h4", "-z", "PROMPT"}, false},
      {CliKind::open_code, "default", {"run", "--format", "json", "--pure", "--dir", box.string()}, true},
      {CliKind::open_code, "a/b", {"run", "--format", "json", "--pure", "--dir", box.string(), "-m", "a/b"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(cli_program(c.kind)) + " " + c.model);
    Invocation inv = invocation(c.kind, c.model, box, "PROMPT");
    EXPECT_EQ(inv.args, c.args);
    if (c.on_stdin)
      EXPECT_EQ(inv.input, std::optional<std::string>("PROMPT"));
    else
      EXPECT_FALSE(inv.input);
  }
}

TEST(CliAgentPrompt, OnlyAnArgumentPromptIsCut) {
  std::string big(200'000, 'p');
  EXPECT_EQ(invocation(CliKind::hermes, "default", "/x", big).args.back().size(), max_argument_prompt);
  for (CliKind kind : {CliKind::claude_code, CliKind::codex, CliKind::gemini, CliKind::open_code})
    EXPECT_EQ(invocation(kind, "default", "/x", big).input->size(), big.size());
}

}  // namespace
}  // namespace halvane::providers::cli_agent
