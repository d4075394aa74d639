// A turn that is cancelled, or whose receiver goes away, while a model
// streams: the provider stops at once and nothing of the step lives on.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "providers/cli_agent.hpp"
#include "providers/openai_compat.hpp"
#include "testing/engine/test_turn.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_openai.hpp"
#include "testing/processes.hpp"

namespace halvane::engine::test {
namespace {

using halvane::testing::Script;
namespace openai = halvane::testing::openai;

class StepCancel : public ::testing::TestWithParam<bool>, public EngineFixture {
 protected:
  Engine engine = open_with();
  bool abort() const { return GetParam(); }

  // Stops the turn at its first "delta": aborts its task, or drops the
  // receiver.
  TurnRun stop_at_first_delta(Turn turn) {
    return drive(engine, std::move(turn), {}, [this](const ChatEvent& e, runtime::Task<void>& task) {
      if (!e.is<ChatEvent::Delta>()) return true;
      if (!abort()) return false;
      task.abort();
      return true;
    });
  }
  void expect_ended(const TurnRun& r, const std::string& text) const {
    if (abort()) {
      EXPECT_EQ(r.error, "task was aborted");
    } else {
      // The step counts as answered with what it streamed.
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(texts_of(r.turn.steps), std::vector<std::string>{"text:" + text});
    }
  }
};

TEST_P(StepCancel, AScriptedProviderIsStopped) {
  Script hang{{ChatEvent::Delta{"working"}}, std::nullopt, true, std::nullopt};
  auto pa = std::make_shared<ScriptedProvider>("a", std::vector<Script>{hang});
  auto pb = std::make_shared<ScriptedProvider>("b", std::vector<Script>{});
  use_providers(engine, {pa, pb});
  TurnRun r = stop_at_first_delta(make_turn(ref("a", "m1"), {ref("b", "m2")}));
  expect_ended(r, "working");
  EXPECT_TRUE(pa->wait_idle());
  EXPECT_TRUE(pb->calls().empty());
  auto e = engine;
  EXPECT_TRUE(run([e]() { return e.recent_failures(); }).empty());
}

TEST_P(StepCancel, TheHttpTransferIsAborted) {
  halvane::testing::FakeHttpServer server;
  // Long enough that only a client going away ends it early.
  std::vector<std::string> slow{openai::content("first")};
  for (int i = 0; i < 3000; ++i) slow.push_back(openai::content("."));
  server.on("POST", "/v1/chat/completions", openai::stream(slow, openai::content(".").size(),
                                                           std::chrono::milliseconds(10)));
  use_providers(engine, {std::make_shared<providers::OpenAiCompat>("oa", "Fake", server.url() + "/v1", std::nullopt)});
  TurnRun r = stop_at_first_delta(make_turn(ref("oa", "m")));
  EXPECT_EQ(r.events.at(0), ChatEvent(ChatEvent::Delta{"first"}));
  EXPECT_NO_THROW(server.wait_for_disconnects(1));
}

TEST_P(StepCancel, ACodingAgentIsKilledWithItsChildren) {
  // The fake agent is a shell script that needs the usual PATH.
  halvane::testing::TempDir dir("engine-codex");
  const fs::path root = dir.path();
  fs::create_directories(root / "bin");
  fs::create_directories(root / "control");
  fs::create_symlink(fs::path(HALVANE_SOURCE_DIR) / "testing/fake_agents/fake_agent", root / "bin/codex");
  std::ofstream(root / "control/codex.hang").put('\n');
  std::ofstream(root / "control/codex.out") << "working\n";
  use_providers(engine, {std::make_shared<providers::CliAgent>("cli-codex", "Codex CLI", root / "bin/codex",
                                                               providers::CliKind::codex)});
  TurnRun r = stop_at_first_delta(make_turn(ref("cli-codex", "m")));
  expect_ended(r, "working\n");
  auto pid = [&](const char* what) {
    std::ifstream in(root / "record" / (std::string("codex.") + what));
    pid_t value = 0;
    in >> value;
    return value;
  };
  ASSERT_GT(pid("pid"), 0);
  EXPECT_TRUE(halvane::testing::ends_soon(pid("pid")));
  EXPECT_TRUE(halvane::testing::ends_soon(pid("child")));
}

INSTANTIATE_TEST_SUITE_P(CancelledOrGone, StepCancel, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cancelled" : "ReceiverGone"; });

}  // namespace
}  // namespace halvane::engine::test
