// Engine::compact against a real database and a provider the test answers:
// the summaries in order with three in flight, the "memory" events, the
// extract fallback, and the store failing on a chosen call.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/compaction.hpp"
#include "engine/engine.hpp"
#include "engine/transcript.hpp"
#include "providers/openai_compat.hpp"
#include "testing/engine/test_engine.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_openai.hpp"
#include "testing/held_provider.hpp"
#include "testing/locale.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace halvane::types {
// Failures show the events as their JSON.
[[maybe_unused]] static void PrintTo(const ChatEvent& event, std::ostream* os) { *os << event.serialize(); }
}  // namespace halvane::types

namespace halvane::engine {
namespace {

using store::Chunk;
using store::StoredMessage;
using testing::answer_error;
using testing::answer_text;
using testing::HeldAnswer;
using testing::HeldProvider;
using types::ChatEvent;
using types::Role;
using namespace test;

// Throws on its n-th call (counting chunk reads and saves from 1), and
// passes every other call to the database.
class FailingRecords final : public ChunkRecords {
 public:
  // The count starts at 1 and tick() adds one before it compares, so a fail_on of 0 or below is
  // not reached by normal counting. In one compaction call 1 is the chunk read and the saves
  // follow: a fail_on of 3 hits the second group's save.
  explicit FailingRecords(int fail_on) : fail_on_(fail_on) {}
  std::vector<Chunk> chunks(store::Store& store, const std::string& chat_id) override {
    tick();
    return ChunkRecords::chunks(store, chat_id);
  }
  Chunk add_chunk(store::Store& store, const std::string& chat_id, const Group& group,
                  const Summary& summary) override {
    // The tick comes before the database call, so a save that fails leaves no row behind.
    tick();
    return ChunkRecords::add_chunk(store, chat_id, group, summary);
  }
  int calls() const { return calls_; }

 private:
  // The test is for equality, so just one call throws and the calls after it go through to the
  // database again.
  void tick() {
    if (++calls_ == fail_on_) throw Error("disk I/O error");
  }
  int fail_on_;
  // Atomic because the calls happen inside the spawned compaction task while calls() is read by
  // the test body.
  std::atomic<int> calls_{0};
};

// What one turn gives back: the value compact_chat returned and the events it sent, in the order
// they were sent.
struct Outcome {
  Compacted result;
  std::vector<ChatEvent> events;
};

// "Title: G<n>" for the n-th summary asked for, so a chunk's title tells
// which request it came from.
std::optional<HeldAnswer> numbered(const HeldProvider::Call&) {
  // The counter is static, so it runs on through all the tests of one process that use this
  // function. A test must not expect G0 for its own first summary.
  static std::atomic<int> n{0};
  return answer_text("Title: G" + std::to_string(n++) + "\n- point");
}

// Each test gets its own engine and a chat to fill. The helpers below block until their coroutine
// has finished, so a read that follows a write sees it. EngineFixture is a base class and is
// therefore constructed before the engine member is opened.
class Compaction : public ::testing::Test, public EngineFixture {
 protected:
  Engine engine = open_with();
  std::string chat = "c1";

  void SetUp() override {
    with_store([this](store::Store& s) { s.create_chat(chat, "New task", "default"); });
  }

  template <class F>
  void with_store(F f) {
    // The store lock is held until f returns, so f must not call another helper that takes it,
    // such as messages() or chunks(). Callers may capture locals by reference because run()
    // finishes before with_store returns. The lambda is not mutable, so f has to be callable as
    // const.
    run([e = engine, f]() -> asio::awaitable<void> {
      auto store = co_await e.inner().store.lock();
      f(*store);
    });
  }

  // The provider becomes the only connection.
  void use(providers::ProviderPtr p) {
    // This follows the same steps as the engine's own reload: swap the registry, raise the
    // generation, then clear the model cache.
    run([e = engine, p]() -> asio::awaitable<void> {
      {
        auto registry = co_await e.inner().registry.write();
        *registry = std::make_shared<const providers::Registry>(std::vector<providers::ProviderPtr>{p});
        // Raised while the registry is still write-locked, so a reader that takes both under the
        // read lock gets a matching pair. A connections view begun before the swap then sees a
        // different generation and does not put its old model list in the cache.
        ++e.inner().registry_generation;
      }
      // Without this the models of the connection just replaced could still be found in the cache.
      auto cache = co_await e.inner().models_cache.write();
      *cache = ModelsCache{};
    });
  }

  // Alternating user and assistant messages of `tokens` estimated tokens.
  void add_messages(int n, std::uint64_t tokens) {
    with_store([this, n, tokens](store::Store& s) {
      for (int i = 0; i < n; ++i) {
        types::ChatMessage m;
        // Even indexes are the user's, so each pair begins with a user message, which is where a
        // group may end.
        m.role = i % 2 ? Role::assistant : Role::user;
        // An estimated token is four bytes, plus four tokens for the message itself. For 800
        // tokens that is 4 * 796 = 3184 bytes: "m0 " takes three and the filler 3181. From m10 on
        // the prefix is one byte longer. `tokens` must be at least 5, or the unsigned subtraction
        // wraps round to a huge length.
        m.content = "m" + std::to_string(i) + " " + std::string(4 * (tokens - 4) - 3, 'x');
        s.add_message(chat, m, std::nullopt, std::nullopt);
      }
    });
  }
  std::vector<StoredMessage> messages() {
    std::vector<StoredMessage> out;
    with_store([&](store::Store& s) { out = s.messages(chat); });
    return out;
  }
  std::vector<Chunk> chunks() {
    std::vector<Chunk> out;
    // Read straight from the store and not through ChunkRecords, so looking at the result does not
    // move the call count of a FailingRecords.
    with_store([&](store::Store& s) { out = s.chunks(chat); });
    return out;
  }

  runtime::Task<Outcome> start(std::uint32_t threshold, std::shared_ptr<ChunkRecords> records = nullptr) {
    if (!records) records = std::make_shared<ChunkRecords>();
    types::Settings settings;
    settings.compress_after_tokens = threshold;
    // messages() runs while the lambda is being built, so the history is the one at the time of
    // the start() call, not at the time the task first runs. Everything else is captured by value
    // too, so the task does not reach back into the fixture.
    return testing::test_runtime().spawn(
        [e = engine, records, settings, chat = chat, history = messages()]() -> asio::awaitable<Outcome> {
          // Nothing reads the channel until compact_chat has returned, so its buffer must hold all
          // the events of a turn. The tests here expect two at most.
          auto [tx, rx] = runtime::channel<ChatEvent>(512);
          Outcome out;
          out.result = co_await compact_chat(e, records, chat, history, settings, std::move(tx));
          while (auto event = rx.try_recv()) out.events.push_back(std::move(*event));
          co_return out;
        });
  }
  // Blocks until the turn ends, so it suits providers that answer by themselves. A test that
  // answers by hand has to use start(), or nobody would be left to give the answer.
  Outcome compact(std::uint32_t threshold, std::shared_ptr<ChunkRecords> records = nullptr) {
    return start(threshold, std::move(records)).wait_blocking();
  }

  static std::vector<std::int64_t> ids(const std::vector<StoredMessage>& list) {
    std::vector<std::int64_t> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
  }
  // Both ends are included. Comparing against this range relies on the ids of a chat's messages
  // being consecutive, which holds here as add_messages stores them in one go.
  static std::vector<std::int64_t> ids_from(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = first; i <= last; ++i) out.push_back(i);
    return out;
  }
};

ChatEvent memory(std::uint32_t chunks, bool compressing) { return ChatEvent::Memory{chunks, compressing}; }

// With threshold 1000 every 800-token user and assistant pair is one group,
// and the newest four messages are kept.
constexpr std::uint32_t kThreshold = 1000;
// The budget for 1000 is keep 500 and target 1500. A pair is 1600 and one more user message would
// make it 2400, so the group closes after the pair. One message alone is already over the 500 to
// keep, so the tail is held up by the minimum of four messages.
constexpr std::uint64_t kSize = 800;

TEST_F(Compaction, SummariesRunThreeAtATimeAndAreStoredInGroupOrder) {
  auto provider = std::make_shared<HeldProvider>("p", std::vector<std::string>{"m"});
  use(provider);
  add_messages(12, kSize);  // groups 1-2, 3-4, 5-6, 7-8; 9-12 kept
  const std::vector<StoredMessage> history = messages();
  std::vector<std::string> transcripts;
  for (std::size_t k = 0; k < 4; ++k) {
    // The array holds pointers into `history`, which must stay alive and unchanged while they are
    // used. The transcript built from them is the exact text the request should carry.
    const StoredMessage* group[] = {&history[2 * k], &history[2 * k + 1]};
    transcripts.push_back(transcript(std::span<const StoredMessage* const>(group)));
  }
  // The chat that summarises group k; summaries route on their own, so
  // the first three may reach the provider in any order.
  auto call_of = [&](std::size_t k) {
    // The calls are fetched afresh each time, because the fourth is not there yet when the lambda
    // is first used.
    const auto calls = provider->calls();
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].request.messages.at(1).content == transcripts[k]) return i;
    ADD_FAILURE() << "group " << k << " was not asked for";
    return calls.size();
  };
  auto task = start(kThreshold);

  ASSERT_TRUE(provider->wait_started(3));
  // The second answers first; the fourth cannot start before the first ends.
  ASSERT_TRUE(provider->answer(call_of(1), answer_text("Title: Second\n- two")));
  ASSERT_TRUE(provider->answer(call_of(2), answer_text("Title: Third\n- three")));
  // Two of the three are answered and still no fourth request is out: places are freed in group
  // order, so the oldest unfinished summary holds the window back. Answering group 0 is what lets
  // group 3 start.
  EXPECT_EQ(provider->calls().size(), 3u);
  ASSERT_TRUE(provider->answer(call_of(0), answer_text("Title: First\n- one")));
  ASSERT_TRUE(provider->wait_started(4));
  // The last group was asked for last, so its index among the calls is known, unlike those of the
  // first three.
  ASSERT_EQ(call_of(3), 3u);
  ASSERT_TRUE(provider->answer(3, answer_text("Title: Fourth\n- four")));
  Outcome out = task.wait_blocking();

  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) {
    const types::ChatRequest& r = call.request;
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].content,
              "You compress part of a conversation between a user and an AI agent so the agent can carry on later "
              "without rereading it. Keep what matters for continuing the work: the user's goals and requests, "
              "decisions and why, facts, numbers, names, file paths, URLs, commands run and their results, problems "
              "hit, and anything promised or still open. Drop greetings and filler. Reply with a first line `Title: "
              "<3-6 words>`, then 3-8 terse bullet points, under 160 words in total. Write only the summary.");
    EXPECT_EQ(r.temperature, 0.2f);
    EXPECT_TRUE(r.tools.empty());
  }

  // The answers came in the order second, third, first, fourth. The sequence numbers must follow
  // the groups all the same, since each chunk stands for a stretch of the chat.
  const std::vector<Chunk> stored = chunks();
  ASSERT_EQ(stored.size(), 4u);
  const char* titles[] = {"First", "Second", "Third", "Fourth"};
  const char* bullets[] = {"- one", "- two", "- three", "- four"};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(stored[k].seq, k + 1);
    EXPECT_EQ(stored[k].first_msg, history[2 * k].id);
    EXPECT_EQ(stored[k].last_msg, history[2 * k + 1].id);
    EXPECT_EQ(stored[k].messages, 2u);
    EXPECT_EQ(stored[k].title, titles[k]);
    EXPECT_EQ(stored[k].summary, bullets[k]);
  }
  EXPECT_EQ(out.result.chunks, stored);
  EXPECT_EQ(ids(out.result.messages), ids_from(history[8].id, history[11].id));
  // One event before the work and one after it. The chunks saved in between send none of their
  // own.
  EXPECT_EQ(out.events, (std::vector<ChatEvent>{memory(0, true), memory(4, false)}));
}

// A German locale's decimal comma stays off the wire: a summary asks for
// temperature 0.2 in its request body, where strtod stopping at the full stop
// once made every summary run at 0.
class GermanLocaleCompaction : public Compaction {
 protected:
  // A member of the derived class, so it is constructed after the engine has been opened and
  // destroyed before the engine goes. SetUp and the test body run while it exists.
  halvane::testing::GermanLocale german;
};

TEST_F(GermanLocaleCompaction, TheSummaryRequestAsksForTemperature0Point2) {
  // Stops the test where the locale could not be set. With a decimal point in force the checks
  // below would pass without showing anything.
  ASSERT_TRUE(german.active());
  halvane::testing::FakeHttpServer service;
  // The model list is needed as well as the chat route, so that the summary request can be routed
  // to "m".
  service.on("GET", "/v1/models", halvane::testing::openai::model_list({"m"}));
  service.on("POST", "/v1/chat/completions",
             halvane::testing::openai::stream({halvane::testing::openai::content("Title: Numbers\n- 1.5 of them"),
                                               halvane::testing::openai::done()}));
  use(std::make_shared<providers::OpenAiCompat>("oa", "OA", service.url() + "/v1", std::nullopt));
  add_messages(6, kSize);  // one group; the newest four are kept
  compact(kThreshold);

  std::vector<std::string> bodies;
  // The listing of the models is a GET on the same server, so only the POST bodies are summary
  // requests.
  for (const auto& r : service.requests())
    if (r.method == "POST") bodies.push_back(r.body);
  ASSERT_EQ(bodies.size(), 1u);
  // The raw text is compared, not a parsed number, so a comma or a widened float such as
  // 0.20000000298 would show. The check also fixes temperature as the last field of the body.
  EXPECT_TRUE(bodies[0].ends_with(R"("stream":true,"stream_options":{"include_usage":true},"temperature":0.2})"))
      << bodies[0];
  const std::vector<Chunk> stored = chunks();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].title, "Numbers");
  EXPECT_EQ(stored[0].summary, "- 1.5 of them");
}

TEST_F(Compaction, MemoryEventsCountTheChunksBeforeAndAfter) {
  use(std::make_shared<HeldProvider>("p", std::vector<std::string>{"m"}, numbered));
  add_messages(14, kSize);
  const std::vector<StoredMessage> history = messages();
  with_store([&](store::Store& s) {
    // Chunks over 1-2, 3-4 and 5-6, as if earlier turns had made them. Compaction must go on from
    // the last_msg of the newest one.
    for (int i = 0; i < 3; ++i) s.add_chunk(chat, history[2 * i].id, history[2 * i + 1].id, 2, "old", "s");
  });
  // After the third chunk: 7-8, 9-10 and the kept 11-14.
  Outcome out = compact(kThreshold);
  EXPECT_EQ(out.events, (std::vector<ChatEvent>{memory(3, true), memory(5, false)}));
  ASSERT_EQ(out.result.chunks.size(), 5u);
  EXPECT_EQ(out.result.chunks[3].first_msg, history[6].id);
  EXPECT_EQ(out.result.chunks[4].last_msg, history[9].id);
  EXPECT_EQ(ids(out.result.messages), ids_from(history[10].id, history[13].id));

  // A later turn counts from the newest chunk; within budget nothing happens.
  Outcome again = compact(100000);
  // The four messages left come to about 3200 tokens, far below 100000. The stored chunks are
  // still returned, because the turn needs them in place of the messages they cover.
  EXPECT_TRUE(again.events.empty());
  EXPECT_EQ(again.result.chunks.size(), 5u);
  EXPECT_EQ(ids(again.result.messages), ids_from(history[10].id, history[13].id));
}

TEST_F(Compaction, OffReadsNoChunksAndSendsEverything) {
  use(std::make_shared<HeldProvider>("p", std::vector<std::string>{"m"}, numbered));
  add_messages(12, kSize);
  with_store([&](store::Store& s) { s.add_chunk(chat, 1, 2, 2, "old", "s"); });
  // Set to throw on the very first call, so a read of the chunks would fail as well as be counted.
  // Threshold 0 must return before that.
  auto records = std::make_shared<FailingRecords>(1);
  Outcome out = compact(0, records);
  EXPECT_EQ(records->calls(), 0);
  EXPECT_TRUE(out.result.chunks.empty());
  // Messages 1 and 2 are sent as well, although a stored chunk covers them.
  EXPECT_EQ(out.result.messages.size(), 12u);
  EXPECT_TRUE(out.events.empty());
}

TEST_F(Compaction, AnEmptySummaryStoresTheExtract) {
  // Reasoning only, white space only (a Unicode space among it), nothing.
  std::atomic<int> n{0};
  // Ten messages make three groups, so each of the three answers is used once. Which group gets
  // which depends on the order the requests arrive in, so the checks below expect the same of
  // every group. The counter is atomic because the requests run side by side.
  auto provider = std::make_shared<HeldProvider>(
      "p", std::vector<std::string>{"m"}, [&n](const HeldProvider::Call&) -> std::optional<HeldAnswer> {
        switch (n++) {
          case 0: return answer_text("<think>nothing to say</think>");
          case 1: return answer_text(" \n\t\xE3\x80\x80");
          default: return answer_text("");
        }
      });
  use(provider);
  add_messages(10, kSize);
  const std::vector<StoredMessage> history = messages();
  log::Capture capture;
  Outcome out = compact(kThreshold);

  const std::vector<Chunk> stored = chunks();
  ASSERT_EQ(stored.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const StoredMessage* group[] = {&history[2 * k], &history[2 * k + 1]};
    EXPECT_EQ((Summary{stored[k].title, stored[k].summary}), extract_summary(Group(group, group + 2)));
  }
  // The title is the first 48 characters of the user's message and an ellipsis; each line of the
  // digest is cut at 160 in the same way. Cutting by bytes with substr is right here only because
  // the content is ASCII.
  EXPECT_EQ(stored[0].title, history[0].content.substr(0, 48) + "\xE2\x80\xA6");
  EXPECT_EQ(stored[0].summary, "- User: " + history[0].content.substr(0, 160) + "\xE2\x80\xA6\n- Assistant: " +
                                   history[1].content.substr(0, 160) + "\xE2\x80\xA6");
  std::size_t warnings = 0;
  for (const log::Event& e : capture.events())
    warnings += e.level == log::Level::warning &&
                e.message == "chunk summary failed, using an extract instead: empty summary";
  EXPECT_EQ(warnings, 3u);
  // Extracts are stored like summaries, so the closing event counts all three.
  EXPECT_EQ(out.events, (std::vector<ChatEvent>{memory(0, true), memory(3, false)}));
}

TEST_F(Compaction, AFailingModelGivesTheExtractAndIsRemembered) {
  use(std::make_shared<HeldProvider>("p", std::vector<std::string>{"m"}, [](const HeldProvider::Call&) {
    return std::optional<HeldAnswer>(answer_error("HTTP 500 Internal Server Error: down"));
  }));
  add_messages(6, kSize);  // one group of two, four kept
  log::Capture capture;
  compact(kThreshold);
  ASSERT_EQ(chunks().size(), 1u);
  // The digest begins with the role of its first message, which tells an extract from a model's
  // summary.
  EXPECT_EQ(chunks()[0].summary.substr(0, 8), "- User: ");
  EXPECT_TRUE(capture.has(log::Level::warning,
                          "chunk summary failed, using an extract instead: HTTP 500 Internal Server Error: down"));
  // A model that answered with an error is noted under its provider and model, with the same text
  // as in the log.
  const FailureMap failures = run([e = engine] { return e.recent_failures(); });
  EXPECT_EQ(failures, (FailureMap{{types::ModelRef{"p", "m"}, "HTTP 500 Internal Server Error: down"}}));
}

TEST_F(Compaction, ARoutingErrorFailsTheSummary) {
  use(std::make_shared<HeldProvider>("p", std::vector<std::string>{"m"}, numbered));
  add_messages(8, kSize);
  types::Settings settings;
  settings.compress_after_tokens = kThreshold;
  // The provider offers only "m", so the pinned model cannot be found. It is not replaced by "m",
  // which would have answered through numbered().
  settings.compression_model = types::ModelRef{"p", "gone"};
  log::Capture capture;
  // Goes through Engine::compact directly, since start() sets nothing but the threshold. The log
  // and the chunks are checked here, not the events, so the sender is a default one.
  run([e = engine, chat = chat, settings, history = messages()]() -> asio::awaitable<void> {
    co_await e.compact(chat, history, settings, providers::EventSender());
  });
  EXPECT_TRUE(capture.has(log::Level::warning, "chunk summary failed, using an extract instead: gone is pinned"));
  // Eight messages less the four kept leave two groups, and both are stored as extracts.
  EXPECT_EQ(chunks().size(), 2u);
}

TEST_F(Compaction, AFailedChunkReadSkipsCompaction) {
  use(std::make_shared<HeldProvider>("p", std::vector<std::string>{"m"}, numbered));
  add_messages(12, kSize);
  with_store([&](store::Store& s) { s.add_chunk(chat, 1, 4, 4, "old", "s"); });
  log::Capture capture;
  Outcome out = compact(kThreshold, std::make_shared<FailingRecords>(1));
  // Nothing summarised twice: no chunk is added over messages 1-4.
  EXPECT_EQ(chunks().size(), 1u);
  EXPECT_TRUE(out.result.chunks.empty());
  EXPECT_EQ(out.result.messages.size(), 12u);
  // The read comes before the first Memory event, so the notice is the only event and no
  // "compressing" state is left open.
  ASSERT_EQ(out.events.size(), 1u);
  ASSERT_TRUE(out.events[0].is<ChatEvent::Notice>());
  EXPECT_EQ(out.events[0].get<ChatEvent::Notice>()->message,
            "Earlier messages couldn't be compressed this time, so the whole history is sent: disk I/O error");
  EXPECT_TRUE(capture.has(log::Level::warning, "reading chunks failed: disk I/O error"));
}

TEST_F(Compaction, AFailedSaveKeepsItsMessagesAndAllLaterOnesInView) {
  use(std::make_shared<HeldProvider>("p", std::vector<std::string>{"m"}, numbered));
  add_messages(10, kSize);  // groups 1-2, 3-4, 5-6; 7-10 kept
  const std::vector<StoredMessage> history = messages();
  log::Capture capture;
  // Call 1 reads the chunks, 2 saves the first group, 3 the second.
  Outcome out = compact(kThreshold, std::make_shared<FailingRecords>(3));
  ASSERT_EQ(chunks().size(), 1u);
  EXPECT_EQ(chunks()[0].last_msg, history[1].id);
  // The third group is not saved either, though nothing was wrong with it. Later turns go on from
  // the newest chunk, so a chunk over 5-6 without one over 3-4 would drop messages 3 and 4 from
  // view for good.
  EXPECT_EQ(out.result.chunks, chunks());
  EXPECT_EQ(ids(out.result.messages), ids_from(history[2].id, history[9].id));
  EXPECT_TRUE(capture.has(log::Level::warning, "saving chunk failed: disk I/O error"));
  EXPECT_EQ(out.events, (std::vector<ChatEvent>{memory(0, true), memory(1, false)}));

  // The next turn picks the unsaved groups up again.
  Outcome next = compact(kThreshold);
  // The new records object does not fail, and work resumes at message 3: the first chunk stays as
  // it was and two are added after it.
  ASSERT_EQ(chunks().size(), 3u);
  EXPECT_EQ(chunks()[1].first_msg, history[2].id);
  EXPECT_EQ(chunks()[2].last_msg, history[5].id);
  EXPECT_EQ(ids(next.result.messages), ids_from(history[6].id, history[9].id));
}

TEST_F(Compaction, TwoTurnsOnOneChatNeverOverlap) {
  auto provider = std::make_shared<HeldProvider>("p", std::vector<std::string>{"m"});
  use(provider);
  add_messages(10, kSize);
  const std::vector<StoredMessage> history = messages();
  // Both turns took their snapshot before either stored a chunk.
  auto first = start(kThreshold);
  auto second = start(kThreshold);
  ASSERT_TRUE(provider->wait_started(3));
  // The three answers are alike, so it does not matter which group each request belongs to.
  for (std::size_t k = 0; k < 3; ++k) ASSERT_TRUE(provider->answer(k, answer_text("Title: T\n- p")));
  Outcome a = first.wait_blocking();
  Outcome b = second.wait_blocking();

  // Whichever ran first stored the three chunks; the other found them.
  const std::vector<Chunk> stored = chunks();
  ASSERT_EQ(stored.size(), 3u);
  for (std::size_t k = 0; k < stored.size(); ++k) {
    EXPECT_EQ(stored[k].seq, k + 1);
    EXPECT_EQ(stored[k].first_msg, history[2 * k].id);
    EXPECT_EQ(stored[k].last_msg, history[2 * k + 1].id);
  }
  // Three requests for two turns: the one that waited read the chunks after the other had stored
  // them, and did not rely on its older snapshot to decide what was left to summarise.
  EXPECT_EQ(provider->calls().size(), 3u);
  EXPECT_EQ(a.result.chunks, stored);
  EXPECT_EQ(b.result.chunks, stored);
  EXPECT_EQ(ids(a.result.messages), ids(b.result.messages));
}

}  // namespace
}  // namespace halvane::engine

namespace halvane::engine {
namespace {

TEST_F(Compaction, ACancelledTurnSavesNothingAndStopsItsSummaries) {
  auto provider = std::make_shared<HeldProvider>("p", std::vector<std::string>{"m"});
  use(provider);
  add_messages(12, kSize);
  auto task = start(kThreshold);
  ASSERT_TRUE(provider->wait_started(3));
  // Aborted with three summaries out and none answered, so no chunk can have been saved yet.
  task.abort();
  EXPECT_THROW(task.wait_blocking(), runtime::Aborted);
  // The summaries in flight went with the turn: their provider chats end,
  // none of them can still be answered, and the next turn compacts the chat.
  ASSERT_TRUE(provider->wait_idle());
  for (std::size_t k = 0; k < 3; ++k) EXPECT_FALSE(provider->answer(k, answer_text("Title: Late\n- x")));
  EXPECT_TRUE(chunks().empty());
  use(std::make_shared<HeldProvider>("p", std::vector<std::string>{"m"}, numbered));
  // Twelve messages give four groups, all still to be done. The call returning at all also shows
  // that the aborted turn no longer holds the chat, as turns on one chat wait for each other.
  EXPECT_EQ(compact(kThreshold).result.chunks.size(), 4u);
}

}  // namespace
}  // namespace halvane::engine
