#include "engine/prompt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/time_zone.hpp"
#include "util/utf8.hpp"

namespace halvane::engine {
namespace {

const std::string kTools =
    "\n\nYou can use tools. Use them when they help, then give a short answer saying what you did.";
const std::string kWorkspace =
    " Your workspace folder is /home/ana/Agents/scout; relative paths resolve there and the user can open files you "
    "save there. Save deliverables (reports, drafts, code) as files when that's useful, and mention their paths.";
const std::string kOnlyTools =
    " You can only act through these tools: never claim to have sent an email or message, posted, or bought "
    "anything unless a tool did it. Prepare drafts instead.";
const std::string kNoTools =
    "\n\nYou have no tools in this reply: you can't create or read files, run commands or browse. Never write tool "
    "calls or claim to have done any of these. Answer directly, giving any file contents inline, and say so if the "
    "request needs a tool.";
const std::string kHeading =
    "\n\n## Earlier in this conversation\nOlder messages were compressed into numbered chunks to save space; their "
    "summaries follow, oldest first, and the messages after them are verbatim. ";
const std::string kOpenChunk =
    "When you need exact details from a chunk (wording, numbers, code, file contents, decisions), call open_chunk "
    "with its number before answering.";
const std::string kSummariesOnly = "Rely on these summaries; the full text can't be reopened with this model.";

types::Agent scout(std::string instructions = "") {
  types::Agent a;
  a.id = "scout";
  a.name = "Scout";
  a.instructions = std::move(instructions);
  return a;
}

std::vector<types::ToolSpec> specs(std::initializer_list<const char*> names) {
  std::vector<types::ToolSpec> out;
  for (const char* n : names) out.push_back({n, "described elsewhere", nlohmann::json::object()});
  return out;
}

store::Chunk chunk(std::uint32_t seq, std::string title, std::uint32_t messages, std::string summary) {
  store::Chunk c;
  c.seq = seq;
  c.title = std::move(title);
  c.messages = messages;
  c.summary = std::move(summary);
  return c;
}

class SystemPrompt : public ::testing::Test {
 protected:
  std::string prompt(const types::Agent& agent, const std::vector<types::ToolSpec>& offered,
                     const std::vector<store::Chunk>& chunks = {}) {
    return system_prompt(agent, "/home/ana/Agents/scout", offered, chunks, clock);
  }
  testing::TimeZone zone{"Europe/Berlin"};
  TestClock clock{testing::utc_ms("2026-12-14T08:05:00Z") * 1'000'000};
  const std::string head = "You are Scout, an AI agent. Current local time: Monday 14 December 2026, 09:05.";
};

TEST_F(SystemPrompt, FixedTextsHaveTheirLengths) {
  EXPECT_EQ(utf8::length(kTools), 91u);
  EXPECT_EQ(utf8::length(kOnlyTools), 157u);
  EXPECT_EQ(utf8::length(kNoTools), 239u);
  EXPECT_EQ(utf8::length(kOpenChunk), 142u);
  EXPECT_EQ(utf8::length(kSummariesOnly), 73u);
  EXPECT_EQ(utf8::length(kHeading), 181u);
}

TEST_F(SystemPrompt, ToolsDecideTheParagraphs) {
  const std::vector<std::pair<std::vector<types::ToolSpec>, std::string>> cases = {
      {{}, head + kNoTools},
      {specs({"read_file", "write_file"}), head + kTools + kWorkspace + kOnlyTools},
      {specs({"run_command"}), head + kTools + kWorkspace + kOnlyTools},
      {specs({"web_search", "web_fetch"}), head + kTools + kOnlyTools},
      {specs({"Read_File"}), head + kTools + kOnlyTools},
  };
  for (const auto& [offered, text] : cases) EXPECT_EQ(prompt(scout(), offered), text);
}

TEST_F(SystemPrompt, InstructionsComeFirstTrimmed) {
  EXPECT_EQ(prompt(scout("  \n Be brief.\n\n "), {}), "Be brief.\n\n" + head + kNoTools);
  EXPECT_EQ(prompt(scout(" \t\n "), {}), head + kNoTools);
}

TEST_F(SystemPrompt, ChunkSummaries) {
  const std::vector<store::Chunk> two = {
      chunk(1, "Trip planning", 12, "\n\n  Booked the train.\n\n"),
      chunk(2, " Hotel  ", 8, "Chose the \xC2\xB7 hotel."),
  };
  EXPECT_EQ(prompt(scout(), {}, two), head + kNoTools + kHeading + kSummariesOnly + "\n" +
                                          "\n[Chunk 1 \xC2\xB7 Trip planning \xC2\xB7 12 messages]\nBooked the train.\n" +
                                          "\n[Chunk 2 \xC2\xB7  Hotel   \xC2\xB7 8 messages]\nChose the \xC2\xB7 hotel.\n");
  EXPECT_EQ(prompt(scout(), specs({"web_search", "open_chunk"}), {two[0]}),
            head + kTools + kOnlyTools + kHeading + kOpenChunk + "\n" +
                "\n[Chunk 1 \xC2\xB7 Trip planning \xC2\xB7 12 messages]\nBooked the train.\n");
  EXPECT_EQ(prompt(scout(), specs({"read_file"}), {two[0]}),
            head + kTools + kWorkspace + kOnlyTools + kHeading + kSummariesOnly + "\n" +
                "\n[Chunk 1 \xC2\xB7 Trip planning \xC2\xB7 12 messages]\nBooked the train.\n");
}

TEST_F(SystemPrompt, TimeIsLocalToTheZone) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"UTC", "Monday 14 December 2026, 08:05"},
      {"America/New_York", "Monday 14 December 2026, 03:05"},
      {"Europe/Berlin", "Monday 14 December 2026, 09:05"},
  };
  for (const auto& [tz, time] : cases) {
    testing::TimeZone inner(tz);
    EXPECT_EQ(prompt(scout(), {}), std::string("You are Scout, an AI agent. Current local time: ") + time + "." + kNoTools);
  }
  // Summer time, and a day of the month below ten.
  clock.set_ms(testing::utc_ms("2026-07-05T21:30:00Z"));
  EXPECT_EQ(prompt(scout(), {}),
            "You are Scout, an AI agent. Current local time: Sunday 5 July 2026, 23:30." + kNoTools);
}

}  // namespace
}  // namespace halvane::engine
