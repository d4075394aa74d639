#include "engine/history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvane::engine {
namespace {

using nlohmann::json;
using store::StoredMessage;
using types::RunStep;

RunStep tool(std::string name, json input, bool is_error = false, bool denied = false) {
  RunStep::Tool step;
  step.call.id = "call_1";
  step.call.name = std::move(name);
  step.call.input = std::move(input);
  step.output = "output that never shows";
  step.is_error = is_error;
  step.denied = denied;
  return step;
}

StoredMessage message(types::Role role, std::string content, std::vector<RunStep> steps = {}) {
  StoredMessage m;
  m.role = role;
  m.content = std::move(content);
  m.steps = std::move(steps);
  return m;
}

StoredMessage reply(std::string content, std::vector<RunStep> steps = {}) {
  return message(types::Role::assistant, std::move(content), std::move(steps));
}

TEST(HistoryText, ToolLines) {
  const std::string long_path(130, 'p');
  const std::string euro_path = std::string(119, 'e') + "\xE2\x82\xAC\xE2\x82\xAC";  // 121 characters
  const std::vector<std::pair<StoredMessage, std::string>> cases = {
      {reply("Plain answer"), "Plain answer"},
      {reply("Only text", {RunStep::Text{"Only text"}}), "Only text"},
      {message(types::Role::user, "  hi  "), "  hi  "},
      {reply("Done.", {tool("read_file", {{"path", "notes.md"}})}), "Done.\n\n[Tools used: read_file notes.md]"},
      {reply(" Done.\n", {tool("run_command", {{"command", "ls -la"}}, true)}),
       " Done.\n\n\n[Tools used: run_command ls -la (failed)]"},
      {reply("", {tool("web_fetch", {{"url", "https://example.org"}}), tool("web_search", {{"query", "weather"}})}),
       "[Tools used: web_fetch https://example.org; web_search weather]"},
      {reply(" \n\t", {tool("list_files", json::object()), RunStep::Text{"x"}, tool("open_chunk", {{"n", 2}})}),
       "[Tools used: list_files; open_chunk]"},
      {reply("", {tool("run_command", {{"path", 5}, {"command", "make"}})}), "[Tools used: run_command make]"},
      {reply("", {tool("edit_file", {{"path", ""}, {"command", "make"}})}), "[Tools used: edit_file]"},
      {reply("", {tool("write_file", {{"path", "a.txt"}}, true, true)}), "[Tools used: write_file a.txt (declined)]"},
      {reply("", {tool("write_file", {{"path", "a.txt"}}, false, true)}), "[Tools used: write_file a.txt (declined)]"},
      {reply("", {tool("plugin__x", json::array({"path"}))}), "[Tools used: plugin__x]"},
      {reply("", {tool("read_file", {{"path", long_path}})}), "[Tools used: read_file " + long_path.substr(0, 120) + "]"},
      {reply("", {tool("read_file", {{"path", euro_path}})}),
       "[Tools used: read_file " + euro_path.substr(0, 119 + 3) + "]"},
  };
  for (const auto& [m, text] : cases) EXPECT_EQ(history_text(m), text) << m.to_json().dump();
}

TEST(Tokens, EstimatesCountCharacters) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 0},      {"a", 1},          {"abcd", 1}, {"abcde", 2},
      {"abcdefgh", 2}, {"\xE2\x82\xAC", 1}, {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(estimate_tokens(text), tokens) << text;

  StoredMessage with_image = message(types::Role::user, "");
  with_image.images = {"iVBORw0KGgo="};
  EXPECT_EQ(message_tokens(with_image), 804u);
  // The tool summary counts too: "[Tools used: read_file a]" is 25 characters.
  EXPECT_EQ(message_tokens(reply("", {tool("read_file", {{"path", "a"}})})), 7u + 4u);

  // The estimate is always that of the history text, which it never builds.
  const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  const StoredMessage texts[] = {
      message(types::Role::user, "one two three"),
      reply("Done " + euros, {tool("read_file", {{"path", "notes/" + euros}}), tool("web_search", {})}),
      reply(" \n ", {tool("run_command", {{"command", "ls"}})}),
      reply("x" + std::string(21, 'y'), {RunStep(RunStep::Text{"text steps count for nothing"})}),
  };
  for (const StoredMessage& m : texts)
    EXPECT_EQ(message_tokens(m), estimate_tokens(history_text(m)) + 4) << history_text(m);
}

TEST(DigestLine, OneLineAtMost160Characters) {
  const std::string long_text(200, 'w');
  const std::vector<std::pair<StoredMessage, std::string>> cases = {
      {message(types::Role::user, "  Hello\n\n  there\tyou \xE2\x80\x83 "), "- User: Hello there you"},
      {reply("Sure.", {tool("read_file", {{"path", "a.md"}})}), "- Assistant: Sure. [Tools used: read_file a.md]"},
      {message(types::Role::tool, "out"), "- Assistant: out"},
      {message(types::Role::system, ""), "- Assistant: "},
      {message(types::Role::user, long_text), "- User: " + long_text.substr(0, 160) + "\xE2\x80\xA6"},
      {message(types::Role::user, long_text.substr(0, 160)), "- User: " + long_text.substr(0, 160)},
  };
  for (const auto& [m, line] : cases) EXPECT_EQ(digest_line(m), line);
}

TEST(TitleFrom, FirstNonBlankLineCut) {
  const std::string exactly48(48, 't');
  const std::string umlauts48 = [] {
    std::string s;
    for (int i = 0; i < 48; ++i) s += "\xC3\xBC";
    return s;
  }();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Plan my week", "Plan my week"},
      {"\n  \r\n\t\n  Second line wins  \nthird", "Second line wins"},
      {"line\r\nnext", "line"},
      {"", "New chat"},
      {" \n\t\r\n\xC2\xA0", "New chat"},
      {exactly48, exactly48},
      {exactly48 + "x", exactly48 + "\xE2\x80\xA6"},
      {"  " + exactly48 + "  ", exactly48},
      {umlauts48, umlauts48},
      {umlauts48 + "\xC3\xBC", umlauts48 + "\xE2\x80\xA6"},
  };
  for (const auto& [text, title] : cases) EXPECT_EQ(title_from(text), title) << text;
}

}  // namespace
}  // namespace halvane::engine
