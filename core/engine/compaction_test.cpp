// The sizes, groups, summary answers and extracts of history compaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/compaction.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace halvane::engine {
namespace {

using store::StoredMessage;
using types::Role;

// A message of exactly `tokens` estimated tokens (4 of them for the message).
StoredMessage sized(std::int64_t id, Role role, std::uint64_t tokens) {
  // The inverse of the estimate: 1000 tokens become 4 * 996 = 3984 bytes. `tokens` must be at
  // least 4, as the subtraction is unsigned; 4 gives an empty message.
  StoredMessage m;
  m.id = id;
  m.role = role;
  m.content = std::string(4 * (tokens - 4), 'x');
  return m;
}

// Turns the content length back into the size given to sized(), so groups can be compared by their
// numbers: 3984 / 4 + 4 = 1000.
std::vector<std::uint64_t> sizes_of(const Group& group) {
  std::vector<std::uint64_t> out;
  for (const StoredMessage* m : group) out.push_back(m->content.size() / 4 + 4);
  return out;
}

TEST(CompactionBudget, WorkedThresholds) {
  struct Case {
    std::uint32_t threshold;
    std::uint64_t keep, target, cap;
  };
  // Keep is half the threshold and target a quarter, held between 1500 and 6000; cap is one and a
  // half times the target. Divisions round down. For 1000 the quarter is 250, raised to 1500; for
  // 24004 it is 6001, lowered to 6000; for 6007 it is 1501, and the cap 2251.5 becomes 2251.
  const Case cases[] = {
      {20000, 10000, 5000, 7500}, {1000, 500, 1500, 2250}, {100000, 50000, 6000, 9000},
      {6003, 3001, 1500, 2250},   {24004, 12002, 6000, 9000}, {6007, 3003, 1501, 2251},
  };
  for (const Case& c : cases) {
    const Budget b = budget_for(c.threshold);
    EXPECT_EQ(b.threshold, c.threshold);
    EXPECT_EQ(b.keep, c.keep) << c.threshold;
    EXPECT_EQ(b.target, c.target) << c.threshold;
    EXPECT_EQ(b.cap, c.cap) << c.threshold;
  }
}

TEST(CompactionGrouping, GroupsEndBeforeAUserMessageOrPastTheCap) {
  const std::vector<StoredMessage> messages{
      sized(1, Role::user, 1000), sized(2, Role::assistant, 400), sized(3, Role::user, 300),
      sized(4, Role::assistant, 2000), sized(5, Role::assistant, 100)};
  // The first group closes at 1400, as the user message after it would bring it to 1700, over the
  // target of 1500. The second reaches 2300, over the cap of 2250, so the next message starts a
  // new group although it is the assistant's.
  const std::vector<Group> groups = group_for_chunks(messages, 1500);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(sizes_of(groups[0]), (std::vector<std::uint64_t>{1000, 400}));
  EXPECT_EQ(sizes_of(groups[1]), (std::vector<std::uint64_t>{300, 2000}));
  EXPECT_EQ(sizes_of(groups[2]), (std::vector<std::uint64_t>{100}));
  EXPECT_TRUE(group_for_chunks({}, 1500).empty());
}

TEST(CompactionPlan, WhenTheOlderPartIsWorthChunking) {
  const Budget b = budget_for(1000);  // keep 500
  // Exactly at the threshold: nothing to do.
  std::vector<StoredMessage> even{sized(1, Role::user, 500), sized(2, Role::assistant, 500)};
  EXPECT_FALSE(plan_compaction(even, {}, b).compact());
  // The chunks' summaries count towards the total.
  store::Chunk chunk;
  chunk.summary = "abcd";
  EXPECT_FALSE(plan_compaction(std::vector<StoredMessage>{sized(1, Role::user, 999)}, {chunk}, b).compact());

  // The newest four alone pass the keep budget: five messages leave one
  // older message, which is not chunked; six leave two.
  std::vector<StoredMessage> five;
  for (int i = 1; i <= 5; ++i) five.push_back(sized(i, i % 2 ? Role::user : Role::assistant, 300));
  EXPECT_FALSE(plan_compaction(five, {}, b).compact());
  std::vector<StoredMessage> six = five;
  six.push_back(sized(6, Role::assistant, 300));
  const Plan plan = plan_compaction(six, {}, b);
  EXPECT_EQ(plan.older, 2u);
  // The two older messages come to 600, well under the target of 1500, and still form a group: the
  // last group need not be full.
  ASSERT_EQ(plan.groups.size(), 1u);
  EXPECT_EQ(plan.groups[0].front()->id, 1);
  EXPECT_EQ(plan.groups[0].back()->id, 2);

  // Small older messages join the kept tail while it stays within 500.
  std::vector<StoredMessage> tail;
  for (int i = 1; i <= 4; ++i) tail.push_back(sized(i, Role::user, 400));
  for (int i = 5; i <= 12; ++i) tail.push_back(sized(i, Role::user, 100));
  // 12 .. 9 are kept (400), 8 brings it to 500 and joins, 7 stays out.
  EXPECT_EQ(plan_compaction(tail, {}, b).older, 7u);
  // A threshold of 0 turns compaction off. It does not mean that any history is too long, even one
  // of 2400 tokens like this.
  EXPECT_FALSE(plan_compaction(tail, {}, budget_for(0)).compact());
}

TEST(CompactionSummary, TitleAndBulletPoints) {
  struct Case {
    std::string answer;
    std::string title;
    std::string summary;
  };
  const std::string long_title(80, 'T');
  std::string accents;
  // Each of these characters takes two bytes, so the limit of 60 characters is 120 bytes. Cutting
  // at 60 bytes would leave only 30 of them.
  for (int i = 0; i < 70; ++i) accents += "\xC3\xA9";
  // The title is looked for on the first line that is not blank, in any letter case, and loses its
  // quotes and asterisks. If nothing is left of it, or the first line has no title, the default is
  // used; a "Title:" further down stays part of the summary. Unicode spaces are trimmed like plain
  // ones.
  const Case cases[] = {
      {"Title: **Release plan**\n- ship it\n- tell them", "Release plan", "- ship it\n- tell them"},
      {"TITLE: Plan\nbody", "Plan", "body"},
      {"just one line", "Earlier messages", "just one line"},
      {"<think>a plan</think>Title: X\nbody", "X", "body"},
      {"Title: " + long_title + "\nbody", long_title.substr(0, 60), "body"},
      {"Title: " + accents + "\nbody", std::string(utf8::prefix_chars(accents, 60)), "body"},
      {"  \n  title:   \"Q\"  \r\n\n  body  \n", "Q", "body"},
      {"Title:  ** \nbody", "Earlier messages", "body"},
      {"Summary first\nTitle: X", "Earlier messages", "Summary first\nTitle: X"},
      {"\xE2\x80\x83Title: Wide\xE2\x80\x83\nbody\xE3\x80\x80", "Wide", "body"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_summary(c.answer), (Summary{c.title, c.summary})) << c.answer;
  }
}

TEST(CompactionSummary, NothingLeftIsAFailedSummary) {
  // The last answer holds only Unicode white space: an ideographic space, a no-break space and a
  // line separator. Each of these must throw, because the error is what makes the engine fall back
  // to the extract.
  for (const std::string answer : {"", " \n\t ", "<think>only thoughts</think>", "<think>a</think>\n<think>b</think>",
                                   "\xE3\x80\x80\xC2\xA0\n\xE2\x80\xA8"}) {
    try {
      read_summary(answer);
      ADD_FAILURE() << "no error for " << answer;
    } catch (const Error& e) {
      EXPECT_EQ(error_text(e), "empty summary");
    }
  }
}

TEST(CompactionSummary, ReasoningBlocks) {
  // A block runs from an opening tag to the next closing one, so an inner opening tag goes with
  // it. An opening tag that is never closed stays with its text. A closing tag ahead of the first
  // opening one leaves the whole answer as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"a<think>x</think>b<think>y</think>c", "abc"},
      {"<think>open only", "<think>open only"},
      {"</think>x<think>y</think>", "</think>x<think>y</think>"},
      {"a<think>x</think>b<think>dangling", "ab<think>dangling"},
      {"<think>a<think>b</think>c", "c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_think(in), out) << in;
}

TEST(CompactionSummary, RequestCarriesThePromptAndTheTranscript) {
  types::Settings settings;
  EXPECT_EQ(utf8::length(summary_prompt), 490u);
  types::ChatRequest r = summary_request(settings, "[User · 3 Mar 14:05]\nhello");
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].role, Role::system);
  EXPECT_EQ(r.messages[0].content, summary_prompt);
  EXPECT_EQ(r.messages[1].role, Role::user);
  EXPECT_EQ(r.messages[1].content, "[User · 3 Mar 14:05]\nhello");
  EXPECT_TRUE(r.tools.empty());
  // With no compression model set the request names none, and routing is free to choose; once set,
  // the model is passed on as the pin.
  EXPECT_FALSE(r.pinned);
  EXPECT_EQ(r.temperature, 0.2f);
  settings.compression_model = types::ModelRef{"p", "small"};
  EXPECT_EQ(summary_request(settings, "t").pinned, settings.compression_model);
}

TEST(CompactionExtract, TitleAndDigestLines) {
  StoredMessage a = sized(1, Role::assistant, 5);
  a.content = "Earlier   answer\nwith lines";
  StoredMessage tool;
  tool.role = Role::tool;
  tool.content = "tool output";
  StoredMessage pictures;
  pictures.role = Role::user;
  pictures.images = {"AAAA"};
  StoredMessage user;
  user.role = Role::user;
  user.content = "\n  Plan the release  \nmore";

  // Runs of white space, line breaks included, become one space in the digest. A tool's output is
  // listed under the assistant. With no user message in the group the title is the default one.
  EXPECT_EQ(extract_summary({&a, &tool}),
            (Summary{"Earlier messages", "- Assistant: Earlier answer with lines\n- Assistant: tool output"}));
  // The title comes from the first user message even when it has only pictures, so the later
  // message with text is not used.
  EXPECT_EQ(extract_summary({&a, &pictures, &user}).title, "New chat");
  // The title takes just the first line with text, while the digest line goes on with the next
  // one.
  EXPECT_EQ(extract_summary({&user}), (Summary{"Plan the release", "- User: Plan the release more"}));

  StoredMessage exact;
  exact.role = Role::user;
  exact.content = std::string(160, 'e');
  StoredMessage over = exact;
  over.content += 'f';
  EXPECT_EQ(extract_summary({&exact}).summary, "- User: " + std::string(160, 'e'));
  // The limit is 160 characters: exactly 160 stay whole, and the 161st is replaced by an ellipsis,
  // which is not counted in the limit.
  EXPECT_EQ(extract_summary({&over}).summary, "- User: " + std::string(160, 'e') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace halvane::engine
