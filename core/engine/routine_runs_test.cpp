// Routine runs on demand against a real database file, with a scripted turn.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "testing/engine/test_routines.hpp"

namespace halvane::engine::test {
namespace {

using ::testing::ElementsAre;
using types::Schedule;
using Act = ScriptedTurn::Act;

class RoutineRuns : public RoutineFixture {
 protected:
  struct Begun {
    types::Routine routine;
    std::string chat;
    std::int64_t started = 0;
  };
  // Starts a run of a new routine "Digest" whose turn has stored the prompt
  // and then waits (hold) or never ends (stall).
  Begun begin_run(Act act) {
    script.act = act;
    Begun b;
    b.routine = save("Digest", "Summarise", Schedule::Interval{15});
    b.started = files.clock->now_ms();
    b.chat = run(b.routine.id);
    script.wait_begun(1);
    return b;
  }
};

TEST_F(RoutineRuns, ARunOnDemandWritesIntoTheRoutinesOwnChat) {
  // Switched off: it still runs when asked.
  types::Routine r = save("Morning news", "What happened?", Schedule::Interval{15}, false);
  const std::int64_t t0 = files.clock->now_ms();
  std::string chat = run(r.id);
  wait_for_runs();

  auto chats = with_store([](store::Store& s) { return s.chats(); });
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].id, chat);
  EXPECT_EQ(chats[0].title, "Morning news");
  EXPECT_EQ(chats[0].agent_id, "default");
  EXPECT_THAT(contents(messages(chat)), ElementsAre("What happened?", "Done: What happened?"));
  types::Routine expected = r;
  expected.next_run.reset();
  expected.chat_id = chat;
  expected.last_run = t0;
  expected.last_status = "ok";
  EXPECT_EQ(stored(r.id), expected);
  EXPECT_EQ(running(), 0u);

  // The next run goes into the same chat; once that chat is gone, into a
  // new one named after the routine.
  files.clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(run(r.id), chat);
  wait_for_runs();
  EXPECT_EQ(messages(chat).size(), 4u);
  with_store([chat](store::Store& s) {
    s.delete_chat(chat);
    return 0;
  });
  std::string fresh = run(r.id);
  wait_for_runs();
  EXPECT_NE(fresh, chat);
  EXPECT_EQ(stored(r.id)->chat_id, fresh);
  EXPECT_EQ(with_store([](store::Store& s) { return s.chats(); }).at(0).title, "Morning news");
  EXPECT_EQ(script.calls().size(), 3u);

  Engine e = engine;
  EXPECT_EQ(on([e]() -> asio::awaitable<std::string> {
              try {
                co_await e.run_routine("r-none");
              } catch (const std::exception& err) {
                co_return error_text(err);
              }
              co_return "no error";
            }),
            "unknown routine");
}

TEST_F(RoutineRuns, TheStatusTellsHowTheRunWent) {
  struct Case {
    Act act;
    std::string status;
    std::vector<std::string> chat;
  };
  const std::vector<Case> cases = {
      {Act::reply, "ok", {"Check", "Done: Check"}},
      // What the failing turn stored stays in the chat.
      {Act::fail, "the model failed", {"Check"}},
  };
  for (const Case& c : cases) {
    script.act = c.act;
    types::Routine r = save("Watch", "Check", Schedule::Interval{30});
    std::string chat = run(r.id);
    wait_for_runs();
    EXPECT_EQ(stored(r.id)->last_status, c.status);
    EXPECT_EQ(contents(messages(chat)), c.chat);
    files.clock->advance(std::chrono::milliseconds(1));
  }
}

TEST_F(RoutineRuns, ASecondRunWhileOneIsGoingChangesNothing) {
  auto [r, chat, started] = begin_run(Act::hold);
  files.clock->advance(std::chrono::minutes(1));
  EXPECT_EQ(run(r.id), chat);
  // Asked directly, it returns at once although the first run still waits.
  Engine e = engine;
  types::Routine listed = *stored(r.id);
  on([e, listed]() { return e.execute_routine(listed); });
  EXPECT_EQ(running(), 1u);

  script.release();
  wait_for_runs();
  EXPECT_EQ(script.calls().size(), 1u);
  EXPECT_THAT(contents(messages(chat)), ElementsAre("Summarise", "Done: Summarise"));
  EXPECT_EQ(stored(r.id)->last_run, started);
  EXPECT_EQ(running(), 0u);
}

TEST_F(RoutineRuns, ARoutineDeletedDuringItsRunStaysDeleted) {
  auto [r, chat, started] = begin_run(Act::hold);
  Engine e = engine;
  on([e, id = r.id]() { return ops::delete_routine(e, id); });
  script.release();
  wait_for_runs();
  EXPECT_EQ(stored(r.id), std::nullopt);
  EXPECT_TRUE(with_store([](store::Store& s) { return s.routines(); }).empty());
  // The turn's own messages stay.
  EXPECT_EQ(messages(chat).size(), 2u);
}

TEST_F(RoutineRuns, ARoutineEditedDuringItsRunKeepsTheEdit) {
  auto [r, chat, started] = begin_run(Act::hold);
  files.clock->advance(std::chrono::minutes(2));
  types::Routine edit = *stored(r.id);
  edit.name = "Evening digest";
  edit.prompt = "Summarise the evening";
  edit.enabled = false;
  Engine e = engine;
  on([e, edit]() { return ops::save_routine(e, edit); });
  script.release();
  wait_for_runs();

  types::Routine expected = edit;
  expected.last_run = started;
  expected.last_status = "ok";
  EXPECT_EQ(stored(r.id), expected);
  // The run used the prompt as it was when it began.
  EXPECT_EQ(script.calls().at(0).prompt, "Summarise");
}

TEST_F(RoutineRuns, AStalledRunEndsAtItsTimeLimitAndItsChatSaysWhy) {
  auto [r, chat, started] = begin_run(Act::stall);
  time.wait_for_sleepers(1);
  time.advance(limit);
  wait_for_runs();

  EXPECT_EQ(stored(r.id)->last_status, "stopped after 5 minutes without finishing");
  auto stopped = messages(chat);
  EXPECT_THAT(contents(stopped),
              ElementsAre("Summarise", "This routine run was stopped after 5 minutes without finishing."));
  EXPECT_EQ(stopped.back().role, types::Role::assistant);
  EXPECT_EQ(running(), 0u);

  // The routine is not blocked: its next run goes through.
  script.act = Act::reply;
  run(r.id);
  wait_for_runs();
  EXPECT_EQ(stored(r.id)->last_status, "ok");
}

// A message typed into a routine's chat while its run is in progress is
// taken at once: the engine's turn waits for no other turn on the chat.
TEST_F(RoutineRuns, AMessageTypedWhileARunIsInProgressGoesThrough) {
  auto [r, chat, started] = begin_run(Act::hold);
  Engine e = engine;
  // No model is connected: the typed message is stored and then refused by
  // the router, while the run still holds.
  std::string error = on([e, chat]() -> asio::awaitable<std::string> {
    auto queue = runtime::channel<types::ChatEvent>(512);
    try {
      std::vector<std::string> no_images;
      co_await e.post(chat, "typed meanwhile", no_images, std::nullopt, std::move(queue.first), true);
    } catch (const std::exception& failure) {
      co_return error_text(failure);
    }
    co_return std::string();
  });
  EXPECT_EQ(error, "No enabled model can handle this request. Check Connections.");
  EXPECT_THAT(contents(messages(chat)), ElementsAre("Summarise", "typed meanwhile"));
  script.release();
  wait_for_runs();
  EXPECT_THAT(contents(messages(chat)), ElementsAre("Summarise", "typed meanwhile", "Done: Summarise"));
}

TEST_F(RoutineRuns, StoppingEndsRunsInProgress) {
  auto [r, chat, started] = begin_run(Act::stall);
  Engine e = engine;
  on([e]() { return e.stop_scheduler(); });
  EXPECT_EQ(running(), 0u);
  // Nothing is left to wait for.
  wait_for_runs();
}

}  // namespace
}  // namespace halvane::engine::test
