// A routine that comes due runs the engine's own chat turn against a fake
// OpenAI-compatible service on loopback: the scheduler wakes on hand-moved
// timers, and the run ends with its record and the reply in its chat.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/signals.hpp"
#include "testing/engine/test_routines.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_openai.hpp"

namespace halvane::engine::test {
namespace {

namespace openai = halvane::testing::openai;
using nlohmann::json;

// Started before the engine, which is given its address, and stopped after it.
struct FakeService {
  FakeService() {
    runtime::ignore_sigpipe();
    server.on("GET", "/models", openai::model_list({"m1"}));
    server.on("POST", "/chat/completions",
              openai::stream({openai::content("The sea is calm"), openai::content(" today."), openai::usage(12, 5),
                              openai::done()},
                             0, std::chrono::milliseconds(0)));
  }
  halvane::testing::FakeHttpServer server;
};

class RoutineTurnTest : protected FakeService, public RoutineFixture {
 protected:
  RoutineTurnTest() : RoutineFixture(openai_connection(server.url()), false) {
    types::Settings s;
    s.category_preferences[types::Category::general] = {"oa/m1"};
    Engine e = engine;
    on([e, s]() { return ops::update_settings(e, s); });
  }
};

TEST_F(RoutineTurnTest, ADueRoutineRunsARealTurnIntoItsChat) {
  types::Routine r = save("Sea report", "How is the sea?", types::Schedule::Interval{15});
  engine.start_scheduler(rt.executor());
  Engine e = engine;
  on([e]() { return halvane::testing::until([e] { return e.scheduler_passes() >= 1; }); });
  EXPECT_EQ(stored(r.id)->last_run, std::nullopt);

  // Due now; the scheduler is the one sleeper until its next look.
  files.clock->advance(std::chrono::minutes(15));
  time.wait_for_sleepers(1);
  time.advance(scheduler_period);
  on([e]() { return halvane::testing::until([e] { return e.scheduler_passes() >= 2; }); });
  wait_for_runs();

  types::Routine after = *stored(r.id);
  EXPECT_EQ(after.last_status, "ok");
  EXPECT_EQ(after.last_run, files.clock->now_ms());
  ASSERT_TRUE(after.chat_id);
  std::vector<store::StoredMessage> chat = messages(*after.chat_id);
  EXPECT_EQ(contents(chat), (std::vector<std::string>{"How is the sea?", "The sea is calm today."}));
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[1].role, types::Role::assistant);
  EXPECT_EQ(chat[1].model, "oa/m1");

  std::vector<halvane::testing::RecordedRequest> asked;
  for (auto& request : server.requests())
    if (request.path == "/chat/completions") asked.push_back(request);
  ASSERT_EQ(asked.size(), 1u);
  json body = json::parse(asked[0].body);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["messages"].back()["content"], "How is the sea?");
}

}  // namespace
}  // namespace halvane::engine::test
