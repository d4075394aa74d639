// open_chunk as the turn runs it (Engine::open_chunk) over a real
// database: reading the number, the texts of its refusals and the transcript
// of the chunk's messages.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/approvals.hpp"
#include "engine/transcript.hpp"
#include "testing/engine/test_engine.hpp"

namespace halvane::engine {
namespace {

using namespace test;
using nlohmann::json;

class OpenChunk : public ::testing::Test, public EngineFixture {
 protected:
  Engine engine = open_with();
  std::vector<store::StoredMessage> history;

  void SetUp() override {
    run([this]() -> asio::awaitable<void> {
      auto store = co_await engine.inner().store.lock();
      store->create_chat("c1", "New task", "default");
      store->create_chat("c2", "New task", "default");
      for (int i = 0; i < 6; ++i) {
        types::ChatMessage m;
        m.role = i % 2 ? types::Role::assistant : types::Role::user;
        m.content = "message " + std::to_string(i);
        store->add_message("c1", m, std::nullopt, std::nullopt);
      }
      store->add_message("c2", types::ChatMessage{types::Role::user, "elsewhere", {}, {}, {}}, std::nullopt,
                         std::nullopt);
      history = store->messages("c1");
      store->add_chunk("c1", history[0].id, history[1].id, 2, "Setup", "s1");
      store->add_chunk("c1", history[2].id, history[4].id, 3, "Build", "s2");
      store->add_chunk("c1", history[5].id, history[5].id, 1, "Ship", "s3");
    });
  }

  tools::ToolResult call(json args, std::string chat = "c1") {
    types::ToolCall asked{"call_1", "open_chunk", std::move(args)};
    return run([e = engine, chat, asked]() { return e.open_chunk(chat, asked); });
  }
};

TEST_F(OpenChunk, Spec) {
  tools::ToolSpec spec = open_chunk_spec();
  EXPECT_EQ(spec.name, "open_chunk");
  EXPECT_EQ(spec.description,
            "Read a compressed chunk of this conversation in full. Earlier messages are summarised in your "
            "instructions as numbered chunks; open one when you need its exact details.");
  EXPECT_EQ(spec.input_schema.dump(),
            R"({"properties":{"chunk":{"description":"Chunk number","type":"integer"}},"required":["chunk"],)"
            R"("type":"object"})");
}

TEST_F(OpenChunk, ReadsTheNumberLeniently) {
  const std::string hint = "pass the chunk number, e.g. {\"chunk\": 2}";
  EXPECT_EQ(hint.size(), 40u);
  const std::vector<store::StoredMessage> build(history.begin() + 2, history.begin() + 5);
  const tools::ToolResult found = tools::ToolResult::ok("Chunk 2 (Build), 3 messages in full:\n\n" +
                                                        transcript(std::span<const store::StoredMessage>(build)));
  struct Case {
    json args;
    tools::ToolResult result;
  };
  const Case cases[] = {
      {{{"chunk", 2}}, found},
      {{{"chunk", "2"}}, found},
      {{{"chunk", " +2 "}}, found},
      {{{"chunk", 2.0}}, tools::ToolResult::error(hint)},
      {{{"chunk", -1}}, tools::ToolResult::error(hint)},
      {{{"chunk", "2x"}}, tools::ToolResult::error(hint)},
      {{{"chunk", "-2"}}, tools::ToolResult::error(hint)},
      {{{"chunk", "99999999999999999999999"}}, tools::ToolResult::error(hint)},
      {json::object(), tools::ToolResult::error(hint)},
      {json(), tools::ToolResult::error(hint)},
      {{{"chunk", 7}}, tools::ToolResult::error("there is no chunk 7; chunks are numbered 1 to 3")},
      {{{"chunk", 0}}, tools::ToolResult::error("there is no chunk 0; chunks are numbered 1 to 3")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.args), c.result) << c.args.dump();
}

TEST_F(OpenChunk, OneMessageChunkAndOtherChats) {
  const tools::ToolResult ship = call({{"chunk", 3}});
  EXPECT_FALSE(ship.is_error);
  EXPECT_TRUE(ship.text.starts_with("Chunk 3 (Ship), 1 messages in full:\n\n[Assistant · ")) << ship.text;
  EXPECT_TRUE(ship.text.ends_with("]\nmessage 5")) << ship.text;
  EXPECT_EQ(call({{"chunk", 1}}, "c2"),
            tools::ToolResult::error("there is no chunk 1; chunks are numbered 1 to 0"));
}

}  // namespace
}  // namespace halvane::engine
