// The engine's own tools: open_chunk and the routine tools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/schedule.hpp"
#include "engine/transcript.hpp"
#include "testing/engine/test_turn.hpp"

namespace halvane::engine::test {
namespace {

// Calls the tool handlers directly on an engine, without a model or a turn around them.
class OwnTools : public ::testing::Test, public EngineFixture {
 protected:
  Engine engine = open_with();

  template <class F>
  std::invoke_result_t<F&, store::Store&> with_store(F f) const {
    return test::with_store(engine, std::move(f));
  }
  // Reads from chat "c1", which the test has to create first.
  tools::ToolResult open(nlohmann::json input) const {
    auto e = engine;
    return run([e, input]() { return e.open_chunk("c1", tool_call("t", "open_chunk", input)); });
  }
  // Acts for the default agent, so a routine created here belongs to "default".
  tools::ToolResult routine(std::string name, nlohmann::json input) const {
    auto e = engine;
    return run([e, name, input]() {
      return e.routine_tool(types::Agent::default_agent(), tool_call("t", name, input));
    });
  }
};

TEST_F(OwnTools, OpenChunkReadsTheNumberLenientlyAndShowsTheChunksMessages) {
  std::string expected = with_store([](store::Store& s) {
    s.create_chat("c1", "Chat", "default");
    std::vector<std::int64_t> ids;
    // Six messages with alternating roles make three chunks of two.
    for (int i = 0; i < 6; ++i) {
      auto role = i % 2 ? types::Role::assistant : types::Role::user;
      ids.push_back(s.add_message("c1", types::ChatMessage{role, "message " + std::to_string(i), {}, {}, std::nullopt},
                                  std::nullopt, std::nullopt));
    }
    s.add_chunk("c1", ids[0], ids[1], 2, "First", "s1");
    s.add_chunk("c1", ids[2], ids[3], 2, "Second", "s2");
    s.add_chunk("c1", ids[4], ids[5], 2, "Third", "s3");
    // Chunk 2 covers `ids[2]` to `ids[3]`, so its text is the two messages after the first two:
    // "message 2" and "message 3".
    auto all = s.messages("c1");
    return "Chunk 2 (Second), 2 messages in full:\n\n" +
           transcript(std::span<const store::StoredMessage>(all).subspan(2, 2));
  });

  // A whole number may also come as a string, with spaces around it and a leading plus sign.
  for (const nlohmann::json& number : {nlohmann::json(2), nlohmann::json("2"), nlohmann::json(" +2 ")}) {
    SCOPED_TRACE(number.dump());
    EXPECT_EQ(open({{"chunk", number}}), tools::ToolResult::ok(expected));
  }
  const tools::ToolResult hint = tools::ToolResult::error(R"(pass the chunk number, e.g. {"chunk": 2})");
  // The sentence takes 28 characters and its JSON example 12.
  EXPECT_EQ(hint.text.size(), 40u);
  // All of these get the same hint: a fraction type even when its value is whole, negative
  // numbers, a missing or null value, trailing letters, a lone sign, and an input that is not an
  // object.
  for (const nlohmann::json& input :
       {nlohmann::json{{"chunk", 2.0}}, nlohmann::json{{"chunk", -1}}, nlohmann::json::object(),
        nlohmann::json{{"chunk", "2x"}}, nlohmann::json{{"chunk", "+"}}, nlohmann::json{{"chunk", "-2"}},
        nlohmann::json{{"chunk", nullptr}}, nlohmann::json("2")}) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(open(input), hint);
  }
  // A well-formed number outside the range gets its own message, which tells the caller which
  // numbers exist.
  EXPECT_EQ(open({{"chunk", 7}}), tools::ToolResult::error("there is no chunk 7; chunks are numbered 1 to 3"));
}

TEST_F(OwnTools, RoutinesAreCheckedSavedAndListed) {
  EXPECT_EQ(routine("list_routines", nlohmann::json::object()), tools::ToolResult::ok("No routines yet."));

  // Everything but the schedule is given, so the error can be pinned on the missing schedule.
  auto no_schedule = routine("create_routine", {{"name", "Morning"}, {"prompt", "News"}});
  EXPECT_TRUE(no_schedule.is_error);
  EXPECT_TRUE(no_schedule.text.starts_with("invalid schedule: ")) << no_schedule.text;

  const nlohmann::json daily = {{"kind", "daily"}, {"time", "08:00"}};
  EXPECT_EQ(routine("create_routine", {{"schedule", daily}, {"prompt", "News"}}),
            tools::ToolResult::error("missing string argument `name`"));
  // Neither of the two refused calls may leave a routine behind.
  EXPECT_TRUE(with_store([](store::Store& s) { return s.routines(); }).empty());

  auto saved = routine("create_routine", {{"schedule", daily}, {"name", "Morning"}, {"prompt", "News"}});
  types::Schedule schedule = types::Schedule::Daily{"08:00", {}};
  // The expected text is built with `routines::describe`, so this checks how the reply is put
  // together and not the wording of the schedule.
  EXPECT_EQ(saved, tools::ToolResult::ok("Scheduled \"Morning\": " + routines::describe(schedule) + "."));
  auto stored = with_store([](store::Store& s) { return s.routines(); });
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].agent_id, "default");
  // A new routine starts switched on although the input says nothing about it.
  EXPECT_TRUE(stored[0].enabled);
  EXPECT_EQ(routine("list_routines", nlohmann::json::object()),
            tools::ToolResult::ok(routines::list_line(stored[0])));
}

}  // namespace
}  // namespace halvane::engine::test
