#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/engine/test_turn.hpp"

namespace halvane::engine::test {
namespace {

using halvane::testing::calls;
using halvane::testing::fails;
using halvane::testing::says;
using halvane::testing::Script;

class Steps : public ::testing::Test, public EngineFixture {
 protected:
  Engine engine = open_with();
  types::ModelRef a = ref("a", "m1");
  types::ModelRef b = ref("b", "m2");
  types::ModelRef c = ref("c", "m3");

  FailureMap failures() const {
    auto e = engine;
    return run([e]() { return e.recent_failures(); });
  }
};

TEST_F(Steps, TextAnswerIsOneStepWithTheLastTokenCounts) {
  Script s = says("Hello");
  s.events.emplace_back(ChatEvent::Thinking{"hm"});
  s.events.emplace_back(ChatEvent::Done{1, 2});
  s.events.emplace_back(ChatEvent::Delta{" there"});
  s.events.emplace_back(ChatEvent::Done{10, 20});
  auto pa = std::make_shared<ScriptedProvider>("a", std::vector<Script>{s});
  use_providers(engine, {pa});

  TurnRun r = drive(engine, make_turn(a, {b}));
  EXPECT_EQ(r.error, "");
  // "done" stays with the step; everything else passes through in order.
  EXPECT_EQ(r.events, (std::vector<ChatEvent>{ChatEvent::Delta{"Hello"}, ChatEvent::Thinking{"hm"},
                                              ChatEvent::Delta{" there"}}));
  EXPECT_EQ(texts_of(r.turn.steps), std::vector<std::string>{"text:Hello there"});
  EXPECT_EQ(r.turn.model, a);
  EXPECT_EQ(r.turn.input_tokens, 10u);
  EXPECT_EQ(r.turn.output_tokens, 20u);
  EXPECT_EQ(pa->calls().at(0).model, "m1");
  EXPECT_EQ(pa->live(), 0u);
}

// A model that fails before it has said anything hands over to the next
// candidate and is kept out of routing for ten minutes; one that answers is
// forgotten.
TEST_F(Steps, FallbackWhenTheChosenModelFailsWithoutOutput) {
  for (bool thinking_first : {false, true}) {
    SCOPED_TRACE(thinking_first ? "thinking only" : "nothing");
    Script failing = fails("boom");
    if (thinking_first) failing.events.emplace_back(ChatEvent::Thinking{"let me see"});
    auto pa = std::make_shared<ScriptedProvider>("a", std::vector<Script>{failing});
    auto pb = std::make_shared<ScriptedProvider>("b", std::vector<Script>{says("from b")});
    use_providers(engine, {pa, pb});
    auto e = engine;
    run([e, b = b]() { return e.record_failure(b, "earlier"); });

    TurnRun r = drive(engine, make_turn(a, {b}));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.all<ChatEvent::Fallback>(), (std::vector<ChatEvent::Fallback>{{a, b, "boom"}}));
    EXPECT_EQ(r.turn.model, b);
    EXPECT_EQ(texts_of(r.turn.steps), std::vector<std::string>{"text:from b"});
    EXPECT_EQ(failures(), (FailureMap{{a, "boom"}}));

    clock->advance(std::chrono::seconds(599));
    EXPECT_EQ(failures().size(), 1u);
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(failures().empty());
  }
}

TEST_F(Steps, AFailureAfterTextEndsTheTurnWithoutFallback) {
  Script s = says("partial");
  s.error = "cut off";
  auto pa = std::make_shared<ScriptedProvider>("a", std::vector<Script>{s});
  auto pb = std::make_shared<ScriptedProvider>("b", std::vector<Script>{says("never")});
  use_providers(engine, {pa, pb});

  TurnRun r = drive(engine, make_turn(a, {b}));
  EXPECT_EQ(r.error, "cut off");
  EXPECT_TRUE(r.all<ChatEvent::Fallback>().empty());
  EXPECT_TRUE(pb->calls().empty());
  EXPECT_TRUE(failures().empty());
}

TEST_F(Steps, EveryCandidateFailingKeepsThreeHundredCharactersOfEach) {
  // 350 two-byte characters: the entry keeps 300 of them, the event all.
  std::string long_error;
  for (int i = 0; i < 350; ++i) long_error += "\xC3\xA9";
  auto pa = std::make_shared<ScriptedProvider>("a", std::vector<Script>{fails(long_error)});
  auto pb = std::make_shared<ScriptedProvider>("b", std::vector<Script>{fails("b down")});
  auto pc = std::make_shared<ScriptedProvider>("c", std::vector<Script>{fails("c down")});
  use_providers(engine, {pa, pb, pc});

  TurnRun r = drive(engine, make_turn(a, {b, c}));
  EXPECT_EQ(r.error, "c down");
  EXPECT_EQ(r.all<ChatEvent::Fallback>(),
            (std::vector<ChatEvent::Fallback>{{a, b, long_error}, {b, c, "b down"}}));
  EXPECT_EQ(failures(), (FailureMap{{a, long_error.substr(0, 600)}, {b, "b down"}, {c, "c down"}}));
  EXPECT_TRUE(r.turn.steps.empty());
}

// A provider task that ends without a result of its own counts as a failure
// of that model.
TEST_F(Steps, AProviderTaskThatBreaksIsAFailure) {
  Script broken;
  broken.bug = "index out of range";
  auto pa = std::make_shared<ScriptedProvider>("a", std::vector<Script>{broken});
  auto pb = std::make_shared<ScriptedProvider>("b", std::vector<Script>{says("from b")});
  use_providers(engine, {pa, pb});

  TurnRun r = drive(engine, make_turn(a, {b}));
  EXPECT_EQ(r.all<ChatEvent::Fallback>(),
            (std::vector<ChatEvent::Fallback>{{a, b, "provider task failed: index out of range"}}));
  EXPECT_EQ(failures(), (FailureMap{{a, "provider task failed: index out of range"}}));
}

// A connection removed between routing and the step says nothing about the
// models, so the next candidate answers and nothing is remembered.
TEST_F(Steps, ARemovedConnectionFallsBackToTheNextCandidate) {
  auto pb = std::make_shared<ScriptedProvider>("b", std::vector<Script>{says("from b")});
  use_providers(engine, {pb});

  TurnRun r = drive(engine, make_turn(a, {b}));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.all<ChatEvent::Fallback>(), (std::vector<ChatEvent::Fallback>{{a, b, "unknown provider a"}}));
  EXPECT_EQ(r.turn.model, b);
  EXPECT_TRUE(failures().empty());

  TurnRun alone = drive(engine, make_turn(a));
  EXPECT_EQ(alone.error, "unknown provider a");
}

TEST_F(Steps, ToolStepsGrowTheConversationAndClipOnlyWhatTheModelSees) {
  auto tools = std::make_shared<RecordingTools>(std::vector<std::string>{"read_file"});
  const std::string big(100000, 'x');
  tools->answer("read_file", big);
  auto call = tool_call("t1", "read_file", {{"path", "a.txt"}});
  auto pa = std::make_shared<ScriptedProvider>("a", std::vector<Script>{calls(call, " \n"), says("Read it.")});
  use_providers(engine, {pa});

  TurnRun r = drive(engine, make_turn(a, {}, tools));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(tools->called(), std::vector<std::string>{"read_file"});
  // A blank text makes no text record, but the model sees it with its call.
  EXPECT_EQ(texts_of(r.turn.steps), (std::vector<std::string>{"tool:read_file", "text:Read it."}));
  const auto* step = r.turn.steps[0].tool();
  EXPECT_EQ(step->output, big);
  EXPECT_FALSE(step->is_error);
  EXPECT_FALSE(step->denied);
  EXPECT_EQ(r.all<ChatEvent::ToolResult>(), (std::vector<ChatEvent::ToolResult>{{"t1", big, false}}));

  const auto asked = pa->calls();
  ASSERT_EQ(asked.size(), 2u);
  const auto& seen = asked[1].request.messages;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], (types::ChatMessage{types::Role::assistant, " \n", {}, {call}, std::nullopt}));
  EXPECT_EQ(seen[2], (types::ChatMessage{types::Role::tool, tools::clip(big, 24000), {}, {}, "t1"}));
  EXPECT_LT(seen[2].content.size(), big.size());
  EXPECT_EQ(r.turn.request.messages, seen);
}

TEST_F(Steps, TheThirtiethStepsCallsAreNotRun) {
  auto tools = std::make_shared<RecordingTools>(std::vector<std::string>{"read_file"});
  auto pa = std::make_shared<ScriptedProvider>("a", std::vector<Script>{},
                                               calls(tool_call("t", "read_file"), "again"));
  use_providers(engine, {pa});

  TurnRun r = drive(engine, make_turn(a, {}, tools));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(pa->calls().size(), 30u);
  EXPECT_EQ(tools->called().size(), 29u);
  EXPECT_EQ(r.all<ChatEvent::Notice>(),
            (std::vector<ChatEvent::Notice>{{"Stopped after 30 tool steps. Send a message to let it continue."}}));
  ASSERT_EQ(r.turn.steps.size(), 29u * 2 + 1);
  EXPECT_EQ(texts_of(r.turn.steps).back(), "text:again");
}

TEST_F(Steps, ALaterFailureEndsTheLoopAndKeepsEarlierSteps) {
  auto tools = std::make_shared<RecordingTools>(std::vector<std::string>{"read_file"});
  Script second = says("half");
  second.error = "went away";
  auto pa = std::make_shared<ScriptedProvider>("a", std::vector<Script>{calls(tool_call("t1", "read_file")), second});
  auto pb = std::make_shared<ScriptedProvider>("b", std::vector<Script>{says("never")});
  use_providers(engine, {pa, pb});

  TurnRun r = drive(engine, make_turn(a, {b}, tools));
  EXPECT_EQ(r.error, "went away");
  EXPECT_EQ(texts_of(r.turn.steps), std::vector<std::string>{"tool:read_file"});
  EXPECT_TRUE(pb->calls().empty());
  EXPECT_TRUE(failures().empty());
}

// Only what the turn offered can run: a name the model makes up, or one of
// the engine's own tools it was not given, reaches nothing.
TEST_F(Steps, ToolsNotOfferedInTheTurnAreUnknown) {
  auto tools = std::make_shared<RecordingTools>(std::vector<std::string>{"read_file", "write_file"});
  for (std::string name : {"write_file", "create_routine", "open_chunk"}) {
    SCOPED_TRACE(name);
    auto pa = std::make_shared<ScriptedProvider>("a", std::vector<Script>{calls(tool_call("t1", name)), says("ok")});
    use_providers(engine, {pa});
    Turn turn = make_turn(a, {}, tools);
    std::erase_if(turn.request.tools, [](const types::ToolSpec& s) { return s.name == "write_file"; });

    TurnRun r = drive(engine, turn, {Approval::allow});
    EXPECT_EQ(r.all<ChatEvent::ToolResult>(),
              (std::vector<ChatEvent::ToolResult>{{"t1", "unknown tool " + name, true}}));
    EXPECT_TRUE(r.all<ChatEvent::ToolApproval>().empty());
    EXPECT_TRUE(tools->called().empty());
  }
  auto e = engine;
  auto routines = run([e]() -> asio::awaitable<std::vector<types::Routine>> {
    auto store = co_await e.inner().store.lock();
    co_return store->routines();
  });
  EXPECT_TRUE(routines.empty());
}

}  // namespace
}  // namespace halvane::engine::test
