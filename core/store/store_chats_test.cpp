// Chats, messages, chunks and the routing log against a real database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "store/raw_db.hpp"
#include "store/store.hpp"
#include "testing/error_of.hpp"
#include "testing/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json_text.hpp"

namespace halvane::store {
namespace {

using ::testing::ElementsAre;

// Drives a Store on a temporary database file and checks both what it reads back and what the rows
// hold. A clock set by hand makes stored times exact, and a second raw connection reads columns,
// plants rows the Store would not write, and adds triggers that make a chosen statement fail. The
// small builders here supply messages and route decisions, and error_of gives the text of the
// exception a call throws, so the tests pin the exact messages. Parameterised suites cover
// previews and damaged rows, with a new database for each case.
types::ChatMessage message(types::Role role, std::string content, std::vector<std::string> images = {}) {
  types::ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  m.images = std::move(images);
  return m;
}

// Decisions built here differ only in the chosen model, so a test can tell them apart by that one
// argument.
types::RouteDecision decision(std::string model) {
  types::RouteDecision d;
  d.chosen = {"p1", std::move(model)};
  d.chosen_name = "Model";
  d.fallbacks = {{"p2", "m2"}};
  d.reason = "best for general";
  return d;
}

using testing::error_of;

// Gives each test its own directory, clock and open store.
class StoreChats : public ::testing::Test {
 protected:
  // The members are built in the order they are declared, and open() uses dir and clock, so store
  // has to stay last. The clock is set to 1000 after the store has opened, which makes 1000 the
  // time of whatever a test writes before moving it.
  StoreChats() : clock(std::make_shared<TestClock>()), store(open()) { clock->set_ms(1'000); }

  // Also called by a test to open the same file a second time, with the same clock.
  Store open() {
    OpenOptions options;
    options.clock = clock;
    return Store::open(dir / "router.db", options);
  }
  // A separate connection to the same file: it sees what the store has committed and goes around
  // the store's own conversions and checks.
  RawDb raw() { return RawDb(dir / "router.db"); }

  testing::TempDir dir;
  std::shared_ptr<TestClock> clock;
  Store store;
};

TEST_F(StoreChats, MessagesRoundTripWithTheirJson) {
  store.create_chat("c1", "New task", "default");
  clock->set_ms(2'000);
  // The clock moves before each write, so a stamp taken from the wrong moment would show up as
  // 1000 or as the other message's time.
  std::int64_t first = store.add_message("c1", message(types::Role::user, "hello"), std::nullopt, std::nullopt);
  clock->set_ms(3'000);
  // The keys are given as path, then b, yet the expected JSON below has b first: nlohmann::json
  // keeps object keys sorted.
  types::ToolCall call{"call_1", "read_file", nlohmann::json{{"path", "a.txt"}, {"b", 1}}};
  // One step of each kind, with denied set and is_error not, so two swapped flags would be
  // noticed.
  std::vector<types::RunStep> steps{types::RunStep::Tool{call, "contents", false, true},
                                    types::RunStep::Text{"done"}};
  std::int64_t second = store.add_reply("c1", message(types::Role::assistant, "done", {"aGk=", "eW8="}),
                                        std::string("p1/m1"), decision("m1"), steps);
  EXPECT_LT(first, second);

  std::vector<StoredMessage> messages = store.messages("c1");
  ASSERT_EQ(messages.size(), 2u);
  // Compares whole records, so the absent model, route and steps are checked along with the text.
  EXPECT_EQ(messages[0], (StoredMessage{first, types::Role::user, "hello", {}, std::nullopt, std::nullopt, {}, 2'000}));
  EXPECT_EQ(messages[1], (StoredMessage{second, types::Role::assistant, "done", {"aGk=", "eW8="}, "p1/m1",
                                        decision("m1"), steps, 3'000}));

  // No images and no steps are NULL columns; the JSON then has an empty
  // image list and no "steps" key.
  EXPECT_EQ(raw().one("SELECT quote(images) || ' ' || quote(steps) || ' ' || quote(model) || ' ' || quote(route) "
                      "FROM messages WHERE id = " + std::to_string(first)),
            "NULL NULL NULL NULL");
  EXPECT_EQ(json::write(messages[0].to_json()),
            R"({"id":)" + std::to_string(first) +
                R"(,"role":"user","content":"hello","images":[],"model":null,"route":null,"created_at":2000})");
  EXPECT_EQ(json::write(messages[1].to_json()),
            R"({"id":)" + std::to_string(second) +
                R"(,"role":"assistant","content":"done","images":["aGk=","eW8="],"model":"p1/m1",)"
                R"("route":{"chosen":{"provider_id":"p1","model":"m1"},"chosen_name":"Model",)"
                R"("fallbacks":[{"provider_id":"p2","model":"m2"}],"classification":null,)"
                R"("reason":"best for general","pinned":false},)"
                R"("steps":[{"kind":"tool","call":{"id":"call_1","name":"read_file","input":{"b":1,"path":"a.txt"}},)"
                R"("output":"contents","is_error":false,"denied":true},{"kind":"text","text":"done"}],)"
                R"("created_at":3000})");
  // An unknown chat reads as an empty list, not as an error.
  EXPECT_THAT(store.messages("no-such-chat"), ElementsAre());
}

TEST_F(StoreChats, AToolInputAsDeepAsACallMayNestReadsBack) {
  // Builds an array nested `levels` deep: 3 gives [[[]]]. Each use wraps it as the input of a
  // single tool step.
  auto steps_nested = [](std::size_t levels) {
    auto input = nlohmann::json::parse(std::string(levels, '[') + std::string(levels, ']'));
    return std::vector<types::RunStep>{types::RunStep::Tool{types::ToolCall{"c", "x", input}, "", false, false}};
  };
  store.create_chat("c1", "Deep", "default");
  const auto deepest = steps_nested(types::ToolCall::max_input_depth);
  store.add_reply("c1", message(types::Role::assistant, "a"), std::nullopt, std::nullopt, deepest);
  ASSERT_EQ(store.messages("c1").size(), 1u);
  // The deepest input allowed has to survive the whole way through the stored JSON and come back
  // equal.
  EXPECT_EQ(store.messages("c1")[0].steps, deepest);
  // One level more no longer reads, and takes the whole chat with it: which
  // is why the providers never take such an input as a value.
  store.add_reply("c1", message(types::Role::assistant, "b"), std::nullopt, std::nullopt,
                  steps_nested(types::ToolCall::max_input_depth + 1));
  EXPECT_THAT(error_of([&] { store.messages("c1"); }), ::testing::HasSubstr("recursion limit exceeded"));
}

TEST_F(StoreChats, ALongTextIsReadBackOnlyToItsLimitWithANote) {
  // Texts older than the reply bound, or a user's, may hold far more; each
  // row is cut where it is read, counted in characters ("é" is two bytes).
  store.create_chat("c1", "New task", "default");
  // Exactly at the limit, so it has to come back without a note.
  const std::string at_limit(max_read_text, 'a');
  std::string long_text;
  // One character over the limit, and 2 * (max_read_text + 1) bytes. Counting bytes instead of
  // characters would cut it at half the expected length.
  for (std::size_t i = 0; i < max_read_text + 1; ++i) long_text += "\xc3\xa9";
  store.add_message("c1", message(types::Role::user, at_limit), std::nullopt, std::nullopt);
  // The store writes the long text whole even for an assistant message; the cut happens on
  // reading.
  store.add_message("c1", message(types::Role::assistant, long_text), std::nullopt, std::nullopt);
  store.add_message("c1", message(types::Role::user, "short"), std::nullopt, std::nullopt);
  auto read = store.messages("c1");
  ASSERT_EQ(read.size(), 3u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a failure, more than a
  // megabyte each.
  EXPECT_TRUE(read[0].content == at_limit);
  // The first max_read_text characters are 2 * max_read_text bytes here, and the note follows them
  // directly.
  EXPECT_TRUE(read[1].content == long_text.substr(0, 2 * max_read_text) + std::string(read_cut_note));
  EXPECT_EQ(read[2].content, "short");
}

TEST_F(StoreChats, ReplyMovesItsChatToTheTop) {
  store.create_chat("c1", "One", "default");
  clock->set_ms(1'500);
  store.create_chat("c2", "Two", "a1");
  // c2 was made at 1500 and c1 at 1000, so the later one comes first until c1 gets a message.
  EXPECT_THAT(store.chats(), ElementsAre(::testing::Field(&ChatSummary::id, "c2"),
                                         ::testing::Field(&ChatSummary::id, "c1")));
  clock->set_ms(4'000);
  store.add_message("c1", message(types::Role::user, "hi"), std::nullopt, std::nullopt);
  std::vector<ChatSummary> chats = store.chats();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].id, "c1");
  // The chat's time and its last message's time come from one stamp, so they are equal and not
  // merely close.
  EXPECT_EQ(chats[0].updated_at, store.messages("c1").back().created_at);
  EXPECT_EQ(json::write(chats[1].to_json()),
            R"({"id":"c2","title":"Two","updated_at":1500,"agent_id":"a1","preview":null,"preview_role":null,)"
            R"("approval_mode":null})");

  // Renaming and removing a message leave the time alone.
  clock->set_ms(9'000);
  store.rename_chat("c1", "Renamed");
  // Adding the message sets c2 to 9000 and moves it to the top. Popping it does not bring 1500
  // back, while c1 stays at 4000 although it was renamed at 9000.
  store.add_message("c2", message(types::Role::assistant, "x"), std::nullopt, std::nullopt);
  store.pop_assistant("c2");
  chats = store.chats();
  EXPECT_EQ(chats[0].id, "c2");
  EXPECT_EQ(chats[0].updated_at, 9'000);
  // With its only message gone the chat has no preview at all, which differs from an empty one.
  EXPECT_EQ(chats[0].preview, std::nullopt);
  EXPECT_EQ(chats[1].title, "Renamed");
  EXPECT_EQ(chats[1].updated_at, 4'000);
}

// The role is plain text rather than types::Role so that a case can store a name the enum lacks. A
// missing preview_role stands for such a name.
struct PreviewCase {
  const char* name;
  std::string content;
  const char* role;
  std::optional<std::string> preview;
  std::optional<types::Role> preview_role;
};

// Shows the case's name in test output instead of its long or unprintable content.
void PrintTo(const PreviewCase& c, std::ostream* os) { *os << c.name; }

class StorePreview : public ::testing::TestWithParam<PreviewCase> {};

std::string long_text() {
  // 300 characters with line breaks, tabs and two-byte characters.
  std::string text = "  \n";
  // The loop is bounded by bytes, not characters. Three pieces add 20 bytes but 18 characters, so
  // it ends at 403 bytes holding 363 characters, well past the 160 a preview takes.
  for (int i = 0; text.size() < 400; ++i) text += (i % 3 == 0 ? "\xC3\xA9t\xC3\xA9\n\n\t" : "word  ");
  return text;
}

// Works the expected preview out by hand, without the helper the store uses, so the test does not
// compare that helper with itself.
std::string expected_long_preview() {
  // First 160 characters of long_text(), whitespace runs collapsed.
  std::string text = long_text();
  std::string cut;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < 160; ++chars) {
    // A lead byte of 0xC0 or more is taken as a two-byte character. That holds for this text,
    // which has nothing longer; a three-byte character would be split.
    std::size_t len = (static_cast<unsigned char>(text[i]) >= 0xC0) ? 2 : 1;
    cut += text.substr(i, len);
    i += len;
  }
  std::string out;
  bool space = false;
  for (char c : cut) {
    if (c == ' ' || c == '\n' || c == '\t') {
      // A space is only remembered here and written before the next visible character. Leading
      // whitespace is dropped because `out` is still empty, and trailing whitespace because
      // nothing follows it.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The cut to 160 characters comes before the collapsing, so a preview may be much shorter than
// 160.
TEST_P(StorePreview, ChatListShowsTheLatestMessage) {
  const PreviewCase& c = GetParam();
  testing::TempDir dir;
  Store store = Store::open(dir / "router.db");
  store.create_chat("c1", "Chat", "default");
  store.add_message("c1", message(types::Role::user, "an older message"), std::nullopt, std::nullopt);
  // Inserted raw because the store writes only role names it knows. Its created_at of 5 is far
  // earlier than the first message's system time, so the case also shows that the highest id makes
  // a message the latest, not its time.
  RawDb(dir / "router.db")
      .exec("INSERT INTO messages (chat_id, role, content, created_at) VALUES ('c1', ?1, ?2, 5)", {c.role, c.content});
  std::vector<ChatSummary> chats = store.chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].preview, c.preview);
  EXPECT_EQ(chats[0].preview_role, c.preview_role);
}

// Whitespace alone gives an empty preview, not a missing one. Unicode spaces, the no-break one
// included, collapse like ASCII ones, and a role name in the wrong case loses the role but keeps
// the text. The literal is split before "c" because c is a hex digit and would otherwise join the
// escape in front of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StorePreview,
    ::testing::Values(
        PreviewCase{"Long", long_text(), "assistant", expected_long_preview(), types::Role::assistant},
        PreviewCase{"OnlyWhitespace", " \n\t\xE2\x80\x83 ", "user", std::string(), types::Role::user},
        PreviewCase{"UnicodeSpaces", "a\xE2\x80\x83\xC2\xA0 b\xE3\x80\x80" "c", "tool", "a b c", types::Role::tool},
        PreviewCase{"UnknownRole", "text", "User", "text", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the hand-made expectation itself. The first 160 characters end on the w of a word and
// collapse to 140 bytes, so neither end is a space.
TEST(StorePreviewLength, LongPreviewIsTheCutText) {
  std::string preview = expected_long_preview();
  EXPECT_LT(preview.size(), 400u);
  EXPECT_NE(preview.front(), ' ');
  EXPECT_NE(preview.back(), ' ');
  EXPECT_EQ(preview.find("  "), std::string::npos);
}

TEST_F(StoreChats, AgentAndApprovalModeOfAChat) {
  store.create_chat("c1", "One", "default");
  store.create_chat("c2", "Two", "a1");
  // An empty agent id is stored as given, to be told apart from NULL below.
  store.create_chat("c3", "Three", "");
  EXPECT_EQ(error_of([&] { store.create_chat("c1", "Again", "default"); }), "UNIQUE constraint failed: chats.id");
  EXPECT_TRUE(store.chat_exists("c1"));
  EXPECT_FALSE(store.chat_exists("c9"));

  RawDb db = raw();
  // create_chat takes a text for the agent, so a NULL has to be planted through the raw
  // connection.
  db.exec("UPDATE chats SET agent_id = NULL WHERE id = 'c2'");
  EXPECT_EQ(store.chat_agent_id("c1"), "default");
  EXPECT_EQ(store.chat_agent_id("c2"), "default");
  EXPECT_EQ(store.chat_agent_id("c3"), "");
  EXPECT_EQ(store.chat_agent_id("c9"), "default");

  EXPECT_EQ(store.chat_approval_mode("c1"), std::nullopt);
  store.set_chat_approval_mode("c1", types::ApprovalMode::auto_);
  // Setting a mode on a chat that does not exist matches no row and raises nothing; the read of c9
  // below confirms that none was created.
  store.set_chat_approval_mode("c9", types::ApprovalMode::ask_all);
  EXPECT_EQ(store.chat_approval_mode("c1"), types::ApprovalMode::auto_);
  EXPECT_EQ(db.one("SELECT approval_mode FROM chats WHERE id = 'c1'"), "auto");
  EXPECT_EQ(store.chat_approval_mode("c9"), std::nullopt);
  // Mode names are matched by exact case, so 'Auto' counts as no mode.
  db.exec("UPDATE chats SET approval_mode = 'Auto' WHERE id = 'c2'");
  EXPECT_EQ(store.chat_approval_mode("c2"), std::nullopt);
  // The list must agree with the single-chat calls, both on the unknown mode and on the NULL
  // agent.
  for (const ChatSummary& chat : store.chats()) {
    if (chat.id == "c1") {
      EXPECT_EQ(chat.approval_mode, types::ApprovalMode::auto_);
    }
    if (chat.id == "c2") {
      EXPECT_EQ(chat.approval_mode, std::nullopt);
      EXPECT_EQ(chat.agent_id, "default");
    }
  }
  store.set_chat_approval_mode("c1", std::nullopt);
  // quote() turns a NULL into the text NULL, which keeps it distinct from an empty string.
  EXPECT_EQ(db.one("SELECT quote(approval_mode) FROM chats WHERE id = 'c1'"), "NULL");
}

TEST_F(StoreChats, ReplyToAMissingChatStoresNothing) {
  // The foreign key refuses the message insert itself, so the call fails before it reaches the
  // chat's time.
  EXPECT_EQ(error_of([&] { store.add_message("c9", message(types::Role::user, "x"), std::nullopt, std::nullopt); }),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(raw().one("SELECT count(*) FROM messages"), "0");
}

// The message and the chat's time are one write: when marking the chat
// fails, the message is not left behind.
TEST_F(StoreChats, FailedReplyLeavesNothingHalfWritten) {
  store.create_chat("c1", "One", "default");
  // The trigger fires on the last statement of the call, when the message is already inserted.
  // RAISE(ABORT) undoes just that statement, so it takes the transaction's rollback to remove the
  // message.
  raw().exec("CREATE TRIGGER refuse BEFORE UPDATE OF updated_at ON chats BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(error_of([&] { store.add_message("c1", message(types::Role::user, "x"), std::nullopt, std::nullopt); }),
            "refused");
  EXPECT_THAT(store.messages("c1"), ElementsAre());
  // The connection is usable afterwards.
  raw().exec("DROP TRIGGER refuse");
  store.add_message("c1", message(types::Role::user, "y"), std::nullopt, std::nullopt);
  EXPECT_EQ(store.messages("c1").size(), 1u);
}

TEST_F(StoreChats, PopAssistantRemovesOnlyANewestReplyAndIdsAreNeverReused) {
  store.create_chat("c1", "One", "default");
  store.create_chat("c2", "Two", "default");
  store.add_message("c1", message(types::Role::assistant, "a"), std::nullopt, std::nullopt);
  // With the user's message last, the pop below must leave the older reply where it is.
  std::int64_t user = store.add_message("c1", message(types::Role::user, "u"), std::nullopt, std::nullopt);
  store.pop_assistant("c1");
  ASSERT_EQ(store.messages("c1").size(), 2u);
  EXPECT_EQ(store.messages("c1").back().id, user);

  std::int64_t reply = store.add_message("c1", message(types::Role::assistant, "r"), std::nullopt, std::nullopt);
  // A newer message of another chat does not count.
  store.add_message("c2", message(types::Role::user, "other"), std::nullopt, std::nullopt);
  // Now the reply is c1's newest message. The highest id in the table belongs to c2, so a search
  // not limited to the chat would remove nothing.
  store.pop_assistant("c1");
  ASSERT_EQ(store.messages("c1").size(), 2u);
  EXPECT_EQ(store.messages("c1").back().id, user);

  std::int64_t next = store.add_message("c1", message(types::Role::user, "again"), std::nullopt, std::nullopt);
  // The popped reply had a higher id than any message left in c1, and the next message still gets
  // a new one.
  EXPECT_GT(next, reply);
  // Also across reopening the file.
  store.pop_assistant("c1");
  // Popped again at once, so the highest id ever given belongs to no row when the file is opened a
  // second time.
  std::int64_t last = store.add_message("c1", message(types::Role::assistant, "z"), std::nullopt, std::nullopt);
  store.pop_assistant("c1");
  {
    Store reopened = open();
    // AUTOINCREMENT keeps the highest id used in the database file, so a new connection counts on
    // from it.
    EXPECT_GT(reopened.add_message("c1", message(types::Role::user, "after"), std::nullopt, std::nullopt), last);
  }
  // Popping from a chat that does not exist is no error.
  store.pop_assistant("c9");
}

// A re-run's answer takes the old one's place in one write: when the new
// one cannot be stored the old one stays, and only an assistant message of
// the same chat is ever removed.
TEST_F(StoreChats, AReplacingReplyRemovesTheOldOneOnlyWhenItIsStored) {
  store.create_chat("c1", "One", "default");
  store.create_chat("c2", "Two", "default");
  std::int64_t user = store.add_message("c1", message(types::Role::user, "u"), std::nullopt, std::nullopt);
  std::int64_t old = store.add_message("c1", message(types::Role::assistant, "old"), std::nullopt, std::nullopt);
  std::int64_t other = store.add_message("c2", message(types::Role::assistant, "c2"), std::nullopt, std::nullopt);

  // The old reply is deleted before the new one is inserted, so refusing the insert fails the call
  // halfway and the rollback has to bring the old one back.
  raw().exec("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(error_of([&] { store.add_reply("c1", message(types::Role::assistant, "new"), "p/m", std::nullopt, {}, old); }),
            "refused");
  EXPECT_EQ(store.messages("c1").back().content, "old");
  raw().exec("DROP TRIGGER refuse");

  store.add_reply("c1", message(types::Role::assistant, "new"), "p/m", std::nullopt, {}, old);
  auto c1 = store.messages("c1");
  ASSERT_EQ(c1.size(), 2u);
  EXPECT_EQ(c1[0].id, user);
  EXPECT_EQ(c1[1].content, "new");
  // Neither a user message nor another chat's reply goes.
  store.add_reply("c1", message(types::Role::assistant, "x"), std::nullopt, std::nullopt, {}, user);
  // `other` is an assistant message but belongs to c2, so the chat condition alone protects it.
  // The two messages in c1 plus the two replies added here make four.
  store.add_reply("c1", message(types::Role::assistant, "y"), std::nullopt, std::nullopt, {}, other);
  EXPECT_EQ(store.messages("c1").size(), 4u);
  EXPECT_EQ(store.messages("c2").size(), 1u);
}

// A batch lands whole or not at all, its calls' own transactions included;
// a call that fails inside it undoes only itself until the batch gives up.
TEST_F(StoreChats, ABatchIsOneTransaction) {
  store.create_chat("c1", "New task", "default");
  EXPECT_FALSE(store.has_messages("c1"));
  // Both calls inside succeed and finish their own work before the throw, yet neither may remain
  // once the batch is rolled back.
  EXPECT_EQ(error_of([&] {
              store.batch([&] {
                store.add_message("c1", message(types::Role::user, "first"), std::nullopt, std::nullopt);
                store.rename_chat("c1", "First");
                throw Error("given up");
              });
            }),
            "given up");
  EXPECT_FALSE(store.has_messages("c1"));
  EXPECT_EQ(store.chat_title("c1"), "New task");

  // Refuses only the text 'bad', so one call inside the batch can fail while the ones around it
  // succeed.
  raw().exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.content = 'bad' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The callback's result comes back through batch, after the commit.
  const std::int64_t logged = store.batch([&] {
    std::int64_t id = store.log_route("first", decision("m1"));
    // The error is caught inside the callback, so the batch goes on. The failed call's own
    // transaction is undone without taking the log entry written before it.
    EXPECT_EQ(error_of([&] { store.add_message("c1", message(types::Role::user, "bad"), std::nullopt, std::nullopt); }),
              "refused");
    store.add_message("c1", message(types::Role::user, "first"), std::nullopt, std::nullopt);
    return id;
  });
  EXPECT_GT(logged, 0);
  // Read through the other connection, so the entry must really have been committed.
  EXPECT_THAT(raw().rows("SELECT prompt FROM route_log"), ElementsAre("first"));
  auto stored = store.messages("c1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "first");
  EXPECT_TRUE(store.has_messages("c1"));
  EXPECT_FALSE(store.has_messages("c2"));
}

TEST_F(StoreChats, ChunksAreNumberedFromTheHighest) {
  store.create_chat("c1", "One", "default");
  store.create_chat("c2", "Two", "default");
  clock->set_ms(7'000);
  Chunk first = store.add_chunk("c1", 1, 4, 4, "Setup", "We set things up.");
  // The fields are number, first and last message, message count, title, summary and time, and the
  // returned chunk already carries its number and stamp.
  EXPECT_EQ(first, (Chunk{1, 1, 4, 4, "Setup", "We set things up.", 7'000}));
  EXPECT_EQ(json::write(first.to_json()),
            R"({"seq":1,"first_msg":1,"last_msg":4,"messages":4,"title":"Setup","summary":"We set things up.",)"
            R"("created_at":7000})");
  // Each chat counts from 1 on its own. The message ids are stored as given: c2 has no message 9.
  EXPECT_EQ(store.add_chunk("c2", 9, 9, 1, "Other", "s").seq, 1u);

  // Leaves a gap at 2. The next number must be 3 + 1 = 4; counting the two rows would give 3 and
  // clash.
  raw().exec("INSERT INTO chunks VALUES ('c1', 3, 5, 6, 2, 'Three', 'sum', 1)");
  Chunk next = store.add_chunk("c1", 7, 8, 2, "Four", "more");
  EXPECT_EQ(next.seq, 4u);
  std::vector<std::uint32_t> seqs;
  for (const Chunk& chunk : store.chunks("c1")) seqs.push_back(chunk.seq);
  EXPECT_THAT(seqs, ElementsAre(1u, 3u, 4u));
  // The chunk returned by add_chunk equals the one read back, its time included.
  EXPECT_EQ(store.chunks("c1")[2], next);

  // Numbering works for an unknown chat and gives 1; it is the insert that the foreign key
  // refuses.
  EXPECT_EQ(error_of([&] { store.add_chunk("c9", 1, 1, 1, "t", "s"); }), "FOREIGN KEY constraint failed");
  raw().exec("UPDATE chunks SET messages = -1 WHERE seq = 3");
  // Index 3 is the messages column in the query's list, counted from 0. One bad number fails all
  // of the chat's chunks.
  EXPECT_EQ(error_of([&] { store.chunks("c1"); }), "Integer -1 out of range at index 3");
}

TEST_F(StoreChats, OverrideMarksOnlyTheNewestEntryOfTheSamePrompt) {
  std::int64_t older = store.log_route("write a poem", decision("m1"));
  std::int64_t newer = store.log_route("write a poem", decision("m2"));
  // Differs from the others only in its capital letter, and is the newest of the three, so a
  // comparison that ignored case would mark it.
  std::int64_t other = store.log_route("Write a poem", decision("m3"));
  EXPECT_LT(older, newer);

  store.log_override("write a poem", "p9/big");
  // The trailing space makes this another prompt, so it matches no entry and the override above
  // stays. The unknown prompt after it does nothing either.
  store.log_override("write a poem ", "p9/wrong");
  store.log_override("nothing like it", "p9/none");
  RawDb db = raw();
  auto override_of = [&](std::int64_t id) {
    return db.one("SELECT quote(override_model) FROM route_log WHERE id = " + std::to_string(id));
  };
  EXPECT_EQ(override_of(older), "NULL");
  EXPECT_EQ(override_of(newer), "'p9/big'");
  EXPECT_EQ(override_of(other), "NULL");
  // A second override on the same prompt replaces the first; it does not move on to the older
  // entry.
  store.log_override("write a poem", "p9/bigger");
  EXPECT_EQ(override_of(newer), "'p9/bigger'");
  // The logged decision is its own serialised text, and the time is 1000 because this test never
  // moves the clock.
  EXPECT_EQ(db.one("SELECT decision || ' ' || created_at FROM route_log WHERE id = " + std::to_string(older)),
            decision("m1").serialize() + " 1000");
}

TEST_F(StoreChats, DeletingAChatTakesItsMessagesAndChunksButKeepsTheLog) {
  store.create_chat("c1", "One", "default");
  store.create_chat("c2", "Two", "default");
  store.add_message("c1", message(types::Role::user, "x"), std::nullopt, std::nullopt);
  store.add_message("c2", message(types::Role::user, "y"), std::nullopt, std::nullopt);
  store.add_chunk("c1", 1, 1, 1, "t", "s");
  // The log entry has the same prompt as the deleted message but no tie to the chat, so it stays.
  store.log_route("x", decision("m1"));
  store.delete_chat("c1");
  // Deleting an unknown chat is no error and touches nothing else.
  store.delete_chat("c9");
  RawDb db = raw();
  EXPECT_EQ(db.one("SELECT count(*) FROM messages WHERE chat_id = 'c1'"), "0");
  // Counts the whole table, which works because c1 had the only chunk.
  EXPECT_EQ(db.one("SELECT count(*) FROM chunks"), "0");
  EXPECT_EQ(db.one("SELECT count(*) FROM route_log"), "1");
  EXPECT_EQ(store.messages("c2").size(), 1u);
  EXPECT_FALSE(store.chat_exists("c1"));
}

// The column and value are pasted into the UPDATE as SQL, so value carries its own quotes and can
// also be a blob literal.
struct BadRowCase {
  const char* name;
  const char* column;
  const char* value;
  const char* error;
};

void PrintTo(const BadRowCase& c, std::ostream* os) { *os << c.name; }

class StoreBadRow : public ::testing::TestWithParam<BadRowCase> {};

// The good row comes first and reads without trouble, so the error shows that a partial list is
// never returned.
TEST_P(StoreBadRow, OneBadRowFailsTheWholeList) {
  const BadRowCase& c = GetParam();
  testing::TempDir dir;
  Store store = Store::open(dir / "router.db");
  store.create_chat("c1", "One", "default");
  store.add_message("c1", message(types::Role::user, "good"), std::nullopt, std::nullopt);
  store.add_message("c1", message(types::Role::assistant, "bad"), std::nullopt, std::nullopt);
  RawDb(dir / "router.db")
      .exec(std::string("UPDATE messages SET ") + c.column + " = " + c.value + " WHERE content = 'bad'");
  EXPECT_EQ(error_of([&] { store.messages("c1"); }), c.error);
}

// The route '{}' is not in the store's own form, so it is read at once and its error appears here
// rather than when the route is first looked at. substr of a blob is still a blob, and the column
// alias in the query is why the last error can name it content.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreBadRow,
    ::testing::Values(
        BadRowCase{"Role", "role", "'Assistant'",
                   "unknown variant `Assistant`, expected one of `system`, `user`, `assistant`, `tool`"},
        BadRowCase{"Images", "images", "'[1]'", "invalid type: integer `1`, expected a string at line 1 column 2"},
        BadRowCase{"Steps", "steps", "'[{\"kind\":\"note\"}]'",
                   "unknown variant `note`, expected `text` or `tool` at line 1 column 15"},
        BadRowCase{"Route", "route", "'{}'", "missing field `chosen` at line 1 column 2"},
        BadRowCase{"ContentKind", "content", "X'6869'", "Invalid column type Blob at index: 2, name: content"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvane::store
