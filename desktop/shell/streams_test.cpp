#include "engine/inner.hpp"
#include "desktop/shell/streams.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/shell/commands.hpp"
#include "desktop/shell/running_work.hpp"
#include "providers/registry.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "testing/desktop/test_shell.hpp"
#include "testing/held_provider.hpp"
#include "testing/until.hpp"
#include "util/error.hpp"

namespace halvane::shell {
namespace {

using nlohmann::json;
using test::ShellFixture;
using types::ChatEvent;
using engine::ops::EventSender;

// What one stream's event channel received; `ended` once the forwarder has
// let go of the channel.
class Recorder {
 public:
  EventChannel channel() {
    struct Token {
      std::shared_ptr<Recorder> r;
      ~Token() { r->mark_ended(); }
    };
    auto token = std::make_shared<Token>();
    token->r = self();
    return [token](std::string text) -> asio::awaitable<bool> {
      token->r->add(json::parse(text));
      co_return true;
    };
  }
  static std::shared_ptr<Recorder> make() {
    auto r = std::shared_ptr<Recorder>(new Recorder);
    r->weak_ = r;
    return r;
  }
  std::vector<json> wait_ended() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ended_; });
    return events_;
  }
  void wait_events(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return events_.size() >= n; });
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  Recorder() = default;
  std::shared_ptr<Recorder> self() { return weak_.lock(); }
  void add(json event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }
  void mark_ended() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  std::weak_ptr<Recorder> weak_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> events_;
  bool ended_ = false;
};

std::vector<std::string> types_of(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) out.push_back(e.at("type").get<std::string>());
  return out;
}

// Sends one delta, then waits on a queue that only the test can feed (or
// an abort can end); then sends "done" when `finish` says so.
struct HeldJob {
  std::shared_ptr<runtime::Receiver<int>> gate;
  std::string text;
  bool finish = true;

  asio::awaitable<void> operator()(engine::Engine, EventSender out) const {
    auto g = gate;
    {
      ChatEvent delta = ChatEvent::Delta{text};
      co_await out.send(std::move(delta));
    }
    co_await g->recv();
    if (finish) {
      ChatEvent done = ChatEvent::Done{};
      co_await out.send(std::move(done));
    }
  }
};

struct Gate {
  runtime::Sender<int> open;
  std::shared_ptr<runtime::Receiver<int>> receiver;
  Gate() {
    auto [tx, rx] = runtime::channel<int>(1);
    open = std::move(tx);
    receiver = std::make_shared<runtime::Receiver<int>>(std::move(rx));
  }
  void release() {
    halvane::testing::run([tx = open]() mutable -> asio::awaitable<void> { co_await tx.send(1); });
  }
};

bool filed(ShellFixture& f, StreamKey key) {
  std::lock_guard lock(f.state->streams_mutex);
  return f.state->streams.contains(key);
}

TEST(ChatStreams, TurnThatEndsWithoutDoneOrErrorClosesWithAnErrorEvent) {
  struct Case {
    const char* name;
    StreamJob job;
    std::vector<std::string> types;
    std::string last_message;  // of the closing "error", when there is one
  };
  std::vector<Case> cases;
  cases.push_back({"engine failure after a delta",
                   [](engine::Engine, EventSender out) -> asio::awaitable<void> {
                     ChatEvent delta = ChatEvent::Delta{"par"};
                     co_await out.send(std::move(delta));
                     throw Error("the model went away");
                   },
                   {"delta", "error"},
                   "the model went away"});
  cases.push_back({"failure before any event",
                   [](engine::Engine, EventSender) -> asio::awaitable<void> {
                     try {
                       throw Error("invalid Base64");
                     } catch (...) {
                       std::throw_with_nested(Error("attachment a.txt"));
                     }
                     co_return;
                   },
                   {"error"},
                   "attachment a.txt: invalid Base64"});
  cases.push_back({"job that returns without done",
                   [](engine::Engine, EventSender out) -> asio::awaitable<void> {
                     ChatEvent delta = ChatEvent::Delta{"half"};
                     co_await out.send(std::move(delta));
                   },
                   {"delta", "error"},
                   std::string(unfinished_turn_text)});
  cases.push_back({"done is the end",
                   [](engine::Engine, EventSender out) -> asio::awaitable<void> {
                     ChatEvent done = ChatEvent::Done{};
                     co_await out.send(std::move(done));
                   },
                   {"done"},
                   ""});
  cases.push_back({"the engine's own error is not doubled",
                   [](engine::Engine, EventSender out) -> asio::awaitable<void> {
                     ChatEvent error = ChatEvent::Error{"No enabled model can handle this request."};
                     co_await out.send(std::move(error));
                     throw Error("after the error event");
                   },
                   {"error"},
                   "No enabled model can handle this request."});

  ShellFixture f;
  std::uint32_t id = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Recorder::make();
    spawn_stream(f.state, ++id, r->channel(), std::move(c.job));
    std::vector<json> events = r->wait_ended();
    EXPECT_EQ(types_of(events), c.types);
    if (!events.empty() && events.back()["type"] == "error") {
      EXPECT_EQ(events.back()["message"], c.last_message);
    }
    EXPECT_FALSE(filed(f, id));
  }
}

TEST(ChatStreams, CancelledStreamGetsNoClosingEvent) {
  ShellFixture f;
  Gate gate;
  auto r = Recorder::make();
  spawn_stream(f.state, 3, r->channel(), HeldJob{gate.receiver, "first"});
  r->wait_events(1);
  cancel_stream(*f.state, 3);
  EXPECT_EQ(types_of(r->wait_ended()), std::vector<std::string>{"delta"});
  EXPECT_FALSE(filed(f, 3));
}

// What the updater asks before it installs or restarts.
TEST(ChatStreams, RunningWorkNamesAStreamOrARoutineRun) {
  ShellFixture f;
  EXPECT_EQ(running_work(*f.state), std::nullopt);
  auto& routines = f.state->engine.inner().running_routines;
  routines.with([](auto& ids) { ids.insert("r1"); });
  EXPECT_EQ(running_work(*f.state), "a routine is running");
  routines.with([](auto& ids) { ids.clear(); });

  Gate gate;
  auto r = Recorder::make();
  spawn_stream(f.state, 4, r->channel(), HeldJob{gate.receiver, "busy"});
  r->wait_events(1);
  EXPECT_EQ(running_work(*f.state), "a chat is replying");
  gate.release();
  r->wait_ended();
}

TEST(ChatStreams, AReloadedPageStartsAFreshIdSpace) {
  ShellFixture f;
  Gate old_gate, new_gate;
  auto old_page = Recorder::make();
  auto new_page = Recorder::make();
  spawn_stream(f.state, StreamKey(1, 7), old_page->channel(), HeldJob{old_gate.receiver, "old"});
  spawn_stream(f.state, StreamKey(2, 7), new_page->channel(), HeldJob{new_gate.receiver, "new"});
  old_page->wait_events(1);
  new_page->wait_events(1);
  EXPECT_TRUE(filed(f, StreamKey(1, 7)));
  EXPECT_TRUE(filed(f, StreamKey(2, 7)));

  // The new page cancels its own stream 7, through the command.
  Call cancel;
  cancel.name = "cancel_stream";
  cancel.page = 2;
  cancel.args = {{"streamId", 7}};
  auto state = f.state;
  Answer a = halvane::testing::run([state, cancel]() { return invoke(state, cancel); });
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(types_of(new_page->wait_ended()), std::vector<std::string>{"delta"});
  // The old page's stream 7 is untouched and can still be stopped.
  EXPECT_FALSE(old_page->ended());
  ASSERT_TRUE(filed(f, StreamKey(1, 7)));
  cancel_stream(*f.state, StreamKey(1, 7));
  EXPECT_EQ(types_of(old_page->wait_ended()), std::vector<std::string>{"delta"});
}

TEST(ChatStreams, TwoStreamsUnderOneIdStayCancellable) {
  ShellFixture f;
  Gate first_gate, second_gate, third_gate;
  auto first = Recorder::make();
  auto second = Recorder::make();
  spawn_stream(f.state, 5, first->channel(), HeldJob{first_gate.receiver, "one"});
  spawn_stream(f.state, 5, second->channel(), HeldJob{second_gate.receiver, "two"});
  first->wait_events(1);
  second->wait_events(1);

  // The first ends on its own; its forwarder takes only its own entry away.
  first_gate.release();
  EXPECT_EQ(types_of(first->wait_ended()), (std::vector<std::string>{"delta", "done"}));
  ASSERT_TRUE(filed(f, 5));
  cancel_stream(*f.state, 5);
  EXPECT_EQ(types_of(second->wait_ended()), std::vector<std::string>{"delta"});
  EXPECT_FALSE(filed(f, 5));

  // A cancel stops every stream filed under the id.
  auto third = Recorder::make();
  auto fourth = Recorder::make();
  Gate fourth_gate;
  spawn_stream(f.state, 6, third->channel(), HeldJob{third_gate.receiver, "three"});
  spawn_stream(f.state, 6, fourth->channel(), HeldJob{fourth_gate.receiver, "four"});
  third->wait_events(1);
  fourth->wait_events(1);
  cancel_stream(*f.state, 6);
  EXPECT_EQ(types_of(third->wait_ended()), std::vector<std::string>{"delta"});
  EXPECT_EQ(types_of(fourth->wait_ended()), std::vector<std::string>{"delta"});
}

// Runs "send" through the dispatcher with `channel` as its event channel.
Answer send_through(ShellFixture& f, const std::string& chat, EventChannel channel, json files = json::array()) {
  auto shared = std::make_shared<EventChannel>(std::move(channel));
  return f.call("send",
                {{"streamId", 9},
                 {"chatId", chat},
                 {"content", "hello"},
                 {"images", json::array()},
                 {"files", std::move(files)},
                 {"pinned", nullptr},
                 {"onEvent", "__CHANNEL__:9"}},
                [shared](const json&) -> std::optional<EventChannel> { return *shared; });
}

asio::awaitable<bool> fail_once_started(std::shared_ptr<halvane::testing::HeldProvider> held) {
  auto started = [held] { return held->wait_started(1); };
  co_await runtime::blocking(std::move(started));
  co_return false;
}

// A page that went away takes its turn with it: the turn's model call is
// stopped, not left running unseen.
TEST(ChatStreams, AFailedChannelStopsTheTurn) {
  ShellFixture f;
  auto held = std::make_shared<halvane::testing::HeldProvider>("held", std::vector<std::string>{"m1"});
  halvane::testing::run([e = f.state->engine, held]() -> asio::awaitable<void> {
    auto registry = co_await e.inner().registry.write();
    *registry = std::make_shared<const providers::Registry>(std::vector<providers::ProviderPtr>{held});
  });
  std::string chat = f.ok("new_chat").get<std::string>();
  // The page fails once the model has been asked, so only an abort ends it.
  // (The wait is a coroutine of its own: a coroutine lambda's captures die
  // with the channel, which the forwarder lets go while the wait is on.)
  EventChannel gone = [held](std::string) { return fail_once_started(held); };
  Answer a = send_through(f, chat, gone);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(held->wait_idle());
  halvane::testing::run([s = f.state]() {
    return halvane::testing::until([s] {
      std::lock_guard lock(s->streams_mutex);
      return s->streams.empty();
    });
  });
}

// Every send makes the agent's uploads folder, also without files; one that
// cannot be made ends the stream with an error naming it, and stores nothing.
TEST(ChatStreams, SendMakesTheUploadsFolderOrSaysWhyNot) {
  ShellFixture f;
  std::string chat = f.ok("new_chat").get<std::string>();
  auto r = Recorder::make();
  ASSERT_TRUE(send_through(f, chat, r->channel()).ok);
  // No model is connected, so the turn ends at routing, after the message.
  // (The notice that no model supports tools comes first.)
  std::vector<json> events = r->wait_ended();
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"notice", "error"}));
  EXPECT_EQ(events[1]["message"], "No enabled model can handle this request. Check Connections.");
  auto agent = types::Agent::deserialize(f.ok("agents")[0]);
  EXPECT_TRUE(std::filesystem::is_directory(f.state->engine.workspace_of(agent) / "uploads"));
  EXPECT_EQ(f.ok("messages", {{"chatId", chat}}).size(), 1u);

  // A workspace that is a file: its uploads folder cannot be made.
  std::filesystem::path blocked = f.dir / "not-a-folder";
  std::ofstream(blocked) << "x";
  json saved = f.ok("save_agent", {{"agent", {{"id", ""}, {"name", "Blocked"}, {"workspace", blocked.string()}}}});
  f.clock->advance(std::chrono::nanoseconds(1));  // a chat id of its own
  std::string other = f.ok("new_chat", {{"agentId", saved["id"]}}).get<std::string>();
  auto failed = Recorder::make();
  ASSERT_TRUE(send_through(f, other, failed->channel(), {{{"name", "a.txt"}, {"data", "eA=="}}}).ok);
  events = failed->wait_ended();
  ASSERT_EQ(types_of(events), std::vector<std::string>{"error"});
  EXPECT_EQ(events[0]["message"], "couldn't create the uploads folder " + (blocked / "uploads").string() +
                                      ": Not a directory (os error 20)");
  EXPECT_EQ(f.ok("messages", {{"chatId", other}}).size(), 0u);
}

}  // namespace
}  // namespace halvane::shell
