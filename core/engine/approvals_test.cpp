/*
 * Runs scripted turns through the engine to check when a tool call asks the user, what each answer
 * does and that no question outlives its turn. The fixture scripts a model that asks for the given
 * calls and then says "ok". The tests that use drive compare the events sent, the tools that ran
 * and the steps kept. Two tests call execute_tool directly on spawned tasks, because they need two
 * calls under one id at the same time. An answer finds its question through the engine's pending
 * table, so it works only once the question is open.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "testing/engine/test_turn.hpp"

namespace halvane::engine::test {
namespace {

using halvane::testing::calls;
using halvane::testing::says;
using halvane::testing::Script;
using types::ApprovalMode;

class Approvals : public ::testing::Test, public EngineFixture {
 protected:
  Engine engine = open_with();
  types::ModelRef a = ref("a", "m1");
  // open_chunk is not among these names; turn_calling adds its spec to the request instead. The
  // object serves every turn of a test, so called() adds up over several drives.
  std::shared_ptr<RecordingTools> tools = std::make_shared<RecordingTools>(
      std::vector<std::string>{"read_file", "write_file", "run_command", "create_routine", "list_routines"});

  void SetUp() override {
    with_store([](store::Store& s) { s.create_chat("c1", "Chat", "default"); });
  }

  template <class F>
  std::invoke_result_t<F&, store::Store&> with_store(F f) const {
    // Qualified, because inside the class the plain name finds this member and hides the
    // namespace's function.
    return test::with_store(engine, std::move(f));
  }
  void set_mode(ApprovalMode mode) const {
    with_store([mode](store::Store& s) { s.set_chat_approval_mode("c1", mode); });
  }
  // A turn whose model asks for `calls` in its first step and then answers.
  Turn turn_calling(std::vector<types::ToolCall> list) {
    Script first;
    for (auto& c : list) first.events.emplace_back(ChatEvent::ToolCall{c});
    // Two scripts, one per model step: the calls, then the closing text. The provider is replaced
    // on each use, so its call count covers the latest turn alone.
    provider = std::make_shared<ScriptedProvider>("a", std::vector<Script>{first, says("ok")});
    use_providers(engine, {provider});
    Turn turn = make_turn(a, {}, tools);
    turn.request.tools.push_back(open_chunk_spec());
    return turn;
  }
  std::vector<std::string> auto_approved() const {
    return with_store([](store::Store& s) { return s.agent("default")->auto_approve; });
  }

  std::shared_ptr<ScriptedProvider> provider;
};

// Each row gives a mode, a tool and whether a question is expected. The same write_file asks under
// ask_changes and runs unasked under ask_critical, while open_chunk passes even under ask_all.
TEST_F(Approvals, TheModeAndTheToolsRiskDecideWhoIsAsked) {
  struct Case {
    ApprovalMode mode;
    std::string tool;
    bool asks;
  } cases[] = {
      {ApprovalMode::ask_all, "open_chunk", false},     {ApprovalMode::ask_all, "read_file", true},
      {ApprovalMode::ask_changes, "read_file", false},  {ApprovalMode::ask_changes, "write_file", true},
      {ApprovalMode::ask_changes, "create_routine", true}, {ApprovalMode::ask_critical, "write_file", false},
      {ApprovalMode::ask_critical, "run_command", true}, {ApprovalMode::auto_, "run_command", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    set_mode(c.mode);
    // An allow is on hand for every row; where no question comes it is left unused, and the call
    // must still give one result that isn't denied.
    TurnRun r = drive(engine, turn_calling({tool_call("t1", c.tool)}), {Approval::allow});
    EXPECT_EQ(r.all<ChatEvent::ToolApproval>().size(), c.asks ? 1u : 0u);
    ASSERT_EQ(r.all<ChatEvent::ToolResult>().size(), 1u);
    EXPECT_FALSE(r.turn.steps[0].tool()->denied);
  }
  EXPECT_EQ(engine.pending_approvals(), 0u);
}

TEST_F(Approvals, TheChatWithoutAModeFollowsTheSettingsAndAutoApproveSkipsTheQuestion) {
  TurnRun asked = drive(engine, turn_calling({tool_call("t1", "write_file")}), {Approval::allow});
  EXPECT_EQ(asked.all<ChatEvent::ToolApproval>().size(), 1u);

  with_store([](store::Store& s) {
    auto agent = *s.agent("default");
    agent.auto_approve = {"write_file"};
    s.put_agent(agent);
  });
  // ask_all questions even read_file in the table above, so only the agent's own list can explain
  // the silence. No answer is supplied this time, so an asked call would have nothing to let it
  // through.
  set_mode(ApprovalMode::ask_all);
  TurnRun r = drive(engine, turn_calling({tool_call("t1", "write_file")}));
  EXPECT_TRUE(r.all<ChatEvent::ToolApproval>().empty());
  EXPECT_EQ(tools->called(), (std::vector<std::string>{"write_file", "write_file"}));
}

TEST_F(Approvals, AllowDenyAndAlways) {
  // Answers are used in the order the questions come: deny for t1, allow for t2, always for t3.
  TurnRun r = drive(engine,
                    turn_calling({tool_call("t1", "write_file"), tool_call("t2", "write_file"),
                                  tool_call("t3", "run_command"), tool_call("t4", "run_command")}),
                    {Approval::deny, Approval::allow, Approval::always});
  // t4 runs without a question: "always" was remembered for the agent.
  EXPECT_EQ(r.all<ChatEvent::ToolApproval>(),
            (std::vector<ChatEvent::ToolApproval>{{"t1"}, {"t2"}, {"t3"}}));
  EXPECT_EQ(tools->called(), (std::vector<std::string>{"write_file", "run_command", "run_command"}));
  // A declined call still yields a result, flagged as an error, so the four calls give four
  // results in call order.
  EXPECT_EQ(r.all<ChatEvent::ToolResult>(),
            (std::vector<ChatEvent::ToolResult>{{"t1", "Not run: the user declined to run this.", true},
                                                {"t2", "write_file ran", false},
                                                {"t3", "run_command ran", false},
                                                {"t4", "run_command ran", false}}));
  std::vector<bool> denied;
  for (const auto& s : r.turn.steps)
    if (s.tool()) denied.push_back(s.tool()->denied);
  EXPECT_EQ(denied, (std::vector<bool>{true, false, false, false}));
  // A plain allow isn't remembered: write_file was allowed for t2 and is not listed.
  EXPECT_EQ(auto_approved(), std::vector<std::string>{"run_command"});
  EXPECT_EQ(engine.pending_approvals(), 0u);
}

TEST_F(Approvals, AnUnattendedRunIsDeclinedPolitely) {
  Turn turn = turn_calling({tool_call("t1", "write_file")});
  // write_file would normally ask, but with nobody attending it is refused on the spot, with no
  // question sent; the refusal becomes the call's result.
  turn.attended = false;
  TurnRun r = drive(engine, turn);
  EXPECT_TRUE(r.all<ChatEvent::ToolApproval>().empty());
  EXPECT_TRUE(tools->called().empty());
  EXPECT_EQ(r.all<ChatEvent::ToolResult>().at(0).output,
            "Not run: this action needs the user's approval and this run is unattended (a routine). Do what you "
            "can without it and tell the user what needs their go-ahead, or ask them to always allow `write_file` "
            "for you.");
  EXPECT_TRUE(r.turn.steps.at(0).tool()->denied);
}

// An answer reaches only the question asked on its own stream, once.
TEST_F(Approvals, AnswersAreBoundToTheirStreamAndTakenOnce) {
  EXPECT_THROW(engine.approve("s1", "t1", Approval::allow), Error);
  TurnRun r = drive(engine, turn_calling({tool_call("t1", "write_file")}), {},
                    [this](const ChatEvent& e, runtime::Task<void>&) {
                      if (!e.is<ChatEvent::ToolApproval>()) return true;
                      try {
                        // Right call id, wrong stream: it must throw and leave the question open,
                        // or the approve for s1 further down would fail.
                        engine.approve("other stream", "t1", Approval::allow);
                        ADD_FAILURE() << "another stream's answer was taken";
                      } catch (const Error& error) {
                        EXPECT_STREQ(error.what(), "this approval is no longer pending");
                      }
                      engine.approve("s1", "t1", Approval::allow);
                      EXPECT_THROW(engine.approve("s1", "t1", Approval::allow), Error);
                      return true;
                    });
  EXPECT_EQ(tools->called(), std::vector<std::string>{"write_file"});
  EXPECT_EQ(r.error, "");
}

// A second turn on the same stream with the same call id is refused while
// the first one's question is open; the first still gets its answer.
TEST_F(Approvals, ADuplicateQuestionIsRefusedNotReplaced) {
  // No scripted calls: execute_tool is called directly, and the turn is there for its stream,
  // tools and event channel. The copy below keeps the stream, so both calls use the key s1 and t1.
  Turn first = turn_calling({});
  Turn second = first;
  Engine e = engine;
  auto [asked, refused, answered] =
      run([e, first, second]() mutable -> asio::awaitable<std::tuple<ChatEvent, std::string, std::string>> {
        auto q1 = runtime::channel<ChatEvent>(8);
        auto q2 = runtime::channel<ChatEvent>(8);
        first.events = std::move(q1.first);
        second.events = std::move(q2.first);
        auto executor = co_await asio::this_coro::executor;
        auto waiting = runtime::spawn(executor, [e, &first]() -> asio::awaitable<std::optional<tools::ToolResult>> {
          co_return co_await e.execute_tool(first, tool_call("t1", "write_file"));
        });
        // Waiting for the event settles the order: the first call has filed its question before
        // the second one tries the same key.
        std::optional<ChatEvent> question = co_await q1.second.recv();
        // Awaited in place, before any answer is given, so the refusal has to come back by itself;
        // a call that waited would hang the test here.
        std::optional<tools::ToolResult> other = co_await e.execute_tool(second, tool_call("t1", "write_file"));
        e.approve("s1", "t1", Approval::allow);
        std::optional<tools::ToolResult> result = co_await waiting.join();
        co_return std::tuple(*question, other->text, result->text);
      });
  EXPECT_EQ(asked, ChatEvent(ChatEvent::ToolApproval{"t1"}));
  EXPECT_EQ(refused, "Not run: another call with this id is already waiting for the user's answer.");
  EXPECT_EQ(answered, "write_file ran");
  EXPECT_EQ(tools->called(), std::vector<std::string>{"write_file"});
}

// The shell answers by call id alone: one waiting turn takes it, two turns
// waiting on the same id take nothing until each is answered on its stream.
TEST_F(Approvals, AnAnswerByCallIdAloneNeedsOneWaitingTurn) {
  Turn first = turn_calling({});
  Turn second = first;
  // A different stream makes a different key, so both questions can be open under t1 together.
  second.stream = "s2";
  Engine e = engine;
  auto [ambiguous, first_result, second_result, late] =
      run([e, first, second]() mutable
              -> asio::awaitable<std::tuple<std::string, std::string, std::string, std::string>> {
        auto q1 = runtime::channel<ChatEvent>(8);
        auto q2 = runtime::channel<ChatEvent>(8);
        first.events = std::move(q1.first);
        second.events = std::move(q2.first);
        auto executor = co_await asio::this_coro::executor;
        auto one = runtime::spawn(executor, [e, &first]() -> asio::awaitable<std::optional<tools::ToolResult>> {
          co_return co_await e.execute_tool(first, tool_call("t1", "write_file"));
        });
        auto two = runtime::spawn(executor, [e, &second]() -> asio::awaitable<std::optional<tools::ToolResult>> {
          co_return co_await e.execute_tool(second, tool_call("t1", "write_file"));
        });
        // Both questions must be open before the answer by id, or approve_call could find a single
        // waiter and take it.
        co_await q1.second.recv();
        co_await q2.second.recv();
        std::string refused;
        try {
          // Two questions match t1, so this throws and must consume neither; the answers that
          // follow prove both still wait.
          e.approve_call("t1", Approval::allow);
        } catch (const Error& error) {
          refused = error.what();
        }
        e.approve("s2", "t1", Approval::deny);
        std::optional<tools::ToolResult> denied = co_await two.join();
        e.approve_call("t1", Approval::allow);  // only the first waits now
        std::optional<tools::ToolResult> allowed = co_await one.join();
        std::string gone;
        try {
          e.approve_call("t1", Approval::allow);
        } catch (const Error& error) {
          gone = error.what();
        }
        co_return std::tuple(refused, allowed->text, denied->text, gone);
      });
  EXPECT_EQ(ambiguous, "more than one chat waits on the tool call t1; answer it there");
  EXPECT_EQ(first_result, "write_file ran");
  EXPECT_TRUE(second_result.starts_with("Not run")) << second_result;
  EXPECT_EQ(late, "this approval is no longer pending");
}

// Whether the turn is cancelled or its receiver goes away while a question
// is open, nothing runs and nothing stays behind.
TEST_F(Approvals, LeavingDuringAQuestionWithdrawsIt) {
  // The first pass aborts the task; the second returns false from the callback, which drops the
  // receiver.
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "turn cancelled" : "receiver gone");
    std::size_t pending_while_asked = 0;
    TurnRun r = drive(engine, turn_calling({tool_call("t1", "write_file"), tool_call("t2", "write_file")}), {},
                      [&](const ChatEvent& e, runtime::Task<void>& task) {
                        if (!e.is<ChatEvent::ToolApproval>()) return true;
                        pending_while_asked = engine.pending_approvals();
                        if (!abort) return false;
                        task.abort();
                        return true;
                      });
    // Two calls were scripted but one question is open: t2 isn't asked while t1 waits.
    EXPECT_EQ(pending_while_asked, 1u);
    // An abort surfaces as an error, while a lost receiver ends the turn without one.
    EXPECT_EQ(r.error, abort ? "task was aborted" : "");
    EXPECT_EQ(engine.pending_approvals(), 0u);
    EXPECT_THROW(engine.approve("s1", "t1", Approval::allow), Error);
    EXPECT_TRUE(tools->called().empty());
    EXPECT_TRUE(r.turn.steps.empty());
    EXPECT_EQ(provider->live(), 0u);
    // The second script was never requested: the turn stopped in its first step.
    EXPECT_EQ(provider->calls().size(), 1u);
  }
}

TEST_F(Approvals, AnswersReadFromJson) {
  auto read = [](nlohmann::json v) { return record::read_value(v, &record::read_enum<Approval>); };
  EXPECT_EQ(read("allow"), Approval::allow);
  EXPECT_EQ(read("always"), Approval::always);
  EXPECT_EQ(read("deny"), Approval::deny);
  // Names match exactly, so a capital letter fails, and so does a number, even one that could be
  // an enum value.
  EXPECT_THROW(read("Allow"), Error);
  EXPECT_THROW(read(1), Error);
}

}  // namespace
}  // namespace halvane::engine::test
