#include "engine/transcript.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "testing/time_zone.hpp"

namespace halvane::engine {
namespace {

using store::StoredMessage;
using testing::utc_ms;

StoredMessage message(types::Role role, std::string content, std::int64_t created_at, std::size_t images = 0) {
  StoredMessage m;
  m.role = role;
  m.content = std::move(content);
  m.created_at = created_at;
  m.images.assign(images, "iVBORw0KGgo=");
  return m;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const std::string kDot = " \xC2\xB7 ";
std::string omitted(std::size_t bytes) { return "\n\xE2\x80\xA6 [" + std::to_string(bytes) + " bytes omitted] \xE2\x80\xA6\n"; }

class Transcript : public ::testing::Test {
 protected:
  testing::TimeZone zone{"Europe/Berlin"};
  const std::int64_t march3 = utc_ms("2026-03-03T13:05:00Z");  // 14:05 in Berlin
};

TEST_F(Transcript, EntriesWithSpeakerTimeAndImages) {
  types::RunStep::Tool step;
  step.call.name = "read_file";
  step.call.input = {{"path", "notes.md"}};
  step.output = "the file's text is not repeated";
  StoredMessage with_tool = message(types::Role::assistant, "Read it.", march3 + 60'000);
  with_tool.steps = {step};

  const std::vector<StoredMessage> run = {
      message(types::Role::user, "Look at these", march3, 2),
      with_tool,
      message(types::Role::system, "Be brief.", utc_ms("2026-07-01T22:00:00Z")),
      message(types::Role::tool, "42", utc_ms("2026-10-25T00:30:00Z"), 1),
      message(types::Role::user, "Thanks\n\n \n", std::numeric_limits<std::int64_t>::max()),
  };
  EXPECT_EQ(transcript(run),
            "[User" + kDot + "3 Mar 14:05" + kDot + "2 image(s)]\nLook at these\n\n" +
            "[Assistant" + kDot + "3 Mar 14:06]\nRead it.\n\n[Tools used: read_file notes.md]\n\n" +
            "[System" + kDot + "2 Jul 00:00]\nBe brief.\n\n" +
            "[Tool" + kDot + "25 Oct 02:30" + kDot + "1 image(s)]\n42\n\n" +
            "[User" + kDot + "]\nThanks");
  EXPECT_EQ(transcript(std::vector<StoredMessage>{}), "");

  // The same run handed over by reference.
  std::vector<const StoredMessage*> refs;
  for (const StoredMessage& m : run) refs.push_back(&m);
  EXPECT_EQ(transcript(refs), transcript(run));
}

TEST_F(Transcript, TimesFollowTheZone) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"UTC", "[User" + kDot + "3 Mar 13:05]\nhi"},
      {"America/New_York", "[User" + kDot + "3 Mar 08:05]\nhi"},
      {"Europe/Berlin", "[User" + kDot + "3 Mar 14:05]\nhi"},
  };
  for (const auto& [tz, text] : cases) {
    testing::TimeZone inner(tz);
    EXPECT_EQ(transcript(std::vector{message(types::Role::user, "hi", march3)}), text);
  }
}

TEST_F(Transcript, LongMessagesAndLongRunsKeepHeadAndTail) {
  const std::string header = "[User" + kDot + "3 Mar 14:05]\n";

  // One message of 30000 bytes: its first 8000 and last 4000.
  const std::string big = repeat("a", 10000) + repeat("b", 10000) + repeat("c", 10000);
  EXPECT_EQ(transcript(std::vector{message(types::Role::user, big, march3)}),
            header + big.substr(0, 8000) + omitted(18000) + big.substr(26000));

  // Three-byte characters: neither cut splits one.
  const std::string euros = repeat("\xE2\x82\xAC", 10000);
  EXPECT_EQ(transcript(std::vector{message(types::Role::user, euros, march3)}),
            header + repeat("\xE2\x82\xAC", 2666) + omitted(26001 - 7998) + repeat("\xE2\x82\xAC", 1333));

  // Many messages: the whole keeps its first 16000 and last 8000 bytes.
  std::vector<StoredMessage> run;
  std::string full;
  for (int i = 0; i < 40; ++i) {
    std::string text = std::to_string(i) + ": " + repeat("x", 1000);
    run.push_back(message(types::Role::user, text, march3));
    full += header + text + "\n\n";
  }
  full.resize(full.size() - 2);
  ASSERT_GT(full.size(), 24000u);
  EXPECT_EQ(transcript(run), full.substr(0, 16000) + omitted(full.size() - 24000) + full.substr(full.size() - 8000));
}

}  // namespace
}  // namespace halvane::engine
