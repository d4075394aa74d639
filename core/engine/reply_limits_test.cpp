// Chat turns through Engine::send against a fake OpenAI-compatible service on
// loopback whose first model misbehaves: one that stops sending ends at its
// idle limit and the next model answers (time moves only by hand), and one
// that writes more than a reply keeps is cut there with a note.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/openai_compat.hpp"
#include "runtime/signals.hpp"
#include "store/store.hpp"
#include "testing/engine/test_routines.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_openai.hpp"

namespace halvane::engine::test {
namespace {

namespace openai = halvane::testing::openai;
using halvane::testing::Ending;
using halvane::testing::RecordedRequest;
using halvane::testing::Reply;
using nlohmann::json;
using types::ChatEvent;
using types::ModelRef;
using namespace std::chrono_literals;

// m1 answers as the test sets; m2 says "From m2". Started before the engine,
// which is given its address, and stopped after it.
struct MisbehavingService {
  MisbehavingService() {
    runtime::ignore_sigpipe();
    server.on("GET", "/models", openai::model_list({"m1", "m2"}));
    server.on("POST", "/chat/completions", [this](const RecordedRequest& r) {
      const bool first = json::parse(r.body).value("model", "") == "m1";
      std::lock_guard lock(mutex);
      ++asked;
      changed.notify_all();
      if (first) return m1;
      return openai::stream({openai::content("From m2"), openai::usage(5, 3), openai::done()}, 0, 0ms);
    });
  }
  void answer_m1(Reply reply) {
    std::lock_guard lock(mutex);
    m1 = std::move(reply);
  }
  void wait_asked(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return asked >= n; });
  }
  std::vector<json> sent(const std::string& model) const {
    return halvane::testing::openai::chat_bodies(server, model);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t asked = 0;
  Reply m1;
  halvane::testing::FakeHttpServer server;
};

// The events of one turn as they arrive, for the test's own thread.
struct TurnEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ChatEvent> events;

  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return events.size() >= n; });
  }
};

class ReplyLimitsTest : protected MisbehavingService, public RoutineFixture {
 protected:
  ReplyLimitsTest() : RoutineFixture(openai_connection(server.url()), false) {
    types::Settings s;
    s.category_preferences[types::Category::general] = {"oa/m1", "oa/m2"};
    // A megabyte of history would be summarised; the test reads it as sent.
    s.compress_after_tokens = 0;
    Engine e = engine;
    on([e, s]() { return ops::update_settings(e, s); });
    chat = on([e]() { return ops::new_chat(e, std::nullopt); });
  }

  // Starts a turn on the chat; its events land in `stream`.
  runtime::Task<void> send(std::string text, std::shared_ptr<TurnEvents> stream) {
    Engine e = engine;
    return rt.spawn([e, chat = chat, text, stream]() -> asio::awaitable<void> {
      auto [tx, rx] = runtime::channel<ChatEvent>(512);
      auto executor = co_await asio::this_coro::executor;
      auto turn = runtime::spawn(executor, [e, chat, text, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        std::vector<std::string> no_images;
        std::vector<Attachment> no_files;
        co_await e.send(chat, text, std::move(no_images), std::move(no_files), std::nullopt, std::move(tx));
      });
      while (auto event = co_await rx.recv()) {
        std::lock_guard lock(stream->mutex);
        stream->events.push_back(std::move(*event));
        stream->changed.notify_all();
      }
      co_await turn.join();
    });
  }

  // m1 stops sending after `start` (which shows as the events `before`);
  // once its reader waits on the stall, the clock moves on by the idle limit.
  void stalls_then_falls_back(std::vector<std::string> start, std::vector<ChatEvent> before) {
    Reply stalled;
    stalled.content_type = "text/event-stream";
    for (auto& piece : start) stalled.chunks.push_back({0ms, std::move(piece)});
    stalled.ending = Ending::stall;
    answer_m1(std::move(stalled));

    auto stream = std::make_shared<TurnEvents>();
    auto turn = send("hi", stream);
    // Routing and its listing are over once m1 is asked, and what came
    // before the stall has been read once its events are out: the reader's
    // wait on the stalled body is then the one sleep.
    wait_asked(1);
    stream->wait_for(1 + before.size());  // after "routed"
    time.wait_for_sleepers(1);
    const auto idle = providers::OpenAiCompat::Limits{}.stream_idle;
    time.advance(idle);
    turn.wait_blocking();

    const std::string error = "the reply stopped arriving: timed out after " + std::to_string(idle.count()) + " ms";
    std::vector<std::string> seen;
    for (const auto& e : stream->events)
      if (!e.is<ChatEvent::Routed>()) seen.push_back(e.serialize());
    std::vector<ChatEvent> expected = std::move(before);
    expected.push_back(ChatEvent::Fallback{{"oa", "m1"}, {"oa", "m2"}, error});
    expected.push_back(ChatEvent::Delta{"From m2"});
    expected.push_back(ChatEvent::Done{5, 3});
    std::vector<std::string> want;
    for (const auto& e : expected) want.push_back(e.serialize());
    EXPECT_EQ(seen, want);
    auto stored = messages(chat);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].content, "From m2");
    EXPECT_EQ(stored[1].model, "oa/m2");
  }

  std::string chat;
};

TEST_F(ReplyLimitsTest, AModelThatStallsAfterTheHeadFallsBackAtTheIdleLimit) { stalls_then_falls_back({}, {}); }

TEST_F(ReplyLimitsTest, AModelThatStallsMidBodyFallsBackAtTheIdleLimit) {
  // Reasoning is no answer yet, so the next model may still take over.
  stalls_then_falls_back({openai::delta(json{{"role", "assistant"}}) + openai::reasoning("Let me see")},
                         {ChatEvent::Thinking{"Let me see"}});
}

TEST_F(ReplyLimitsTest, AReplyLongerThanAReplyKeepsIsCutWithANote) {
  // 1.5 MiB in pieces of 64 KiB, and a tool call after it that never runs.
  std::vector<std::string> events;
  for (int i = 0; i < 24; ++i) events.push_back(openai::content(std::string(64 * 1024, 'x')));
  events.push_back(openai::tool_fragment(0, "c1", "run_command", "{}"));
  events.push_back(openai::done());
  answer_m1(openai::stream(events, 0, 0ms));

  auto stream = std::make_shared<TurnEvents>();
  send("write a lot", stream).wait_blocking();

  const std::string kept = std::string(store::max_message_text, 'x') + std::string(store::reply_cut_note);
  std::string streamed;
  for (const auto& e : stream->events) {
    EXPECT_FALSE(e.is<ChatEvent::ToolCall>());
    if (const auto* d = e.get<ChatEvent::Delta>()) streamed += d->text;
  }
  EXPECT_TRUE(streamed == kept) << streamed.size();  // what the user saw is what is kept
  auto stored = messages(chat);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[1].content == kept) << stored[1].content.size();

  // The next turn reads it back whole, note and all.
  answer_m1(openai::stream({openai::content("ok"), openai::done()}, 0, 0ms));
  send("and now?", std::make_shared<TurnEvents>()).wait_blocking();
  auto asked = sent("m1");
  ASSERT_EQ(asked.size(), 2u);
  const json& history = asked[1]["messages"];
  ASSERT_GE(history.size(), 3u);
  EXPECT_TRUE(history[history.size() - 2]["content"] == kept);
}

}  // namespace
}  // namespace halvane::engine::test
