// Whole chat turns through Engine::send, post, reply and rerun against a fake
// OpenAI-compatible service (and an Ollama one) on loopback and the scripted
// MCP server: the exact event sequence and what the database holds after.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "engine/engine.hpp"
#include "engine/operations.hpp"
#include "runtime/channel.hpp"
#include "runtime/signals.hpp"
#include "runtime/task.hpp"
#include "store/raw_db.hpp"
#include "testing/engine/test_engine.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/fake_openai.hpp"
#include "testing/mcp/scripted_server.hpp"
#include "testing/until.hpp"
#include "util/base64.hpp"

namespace halvane::types {
[[maybe_unused]] static void PrintTo(const ChatEvent& event, std::ostream* os) { *os << event.serialize(); }
}  // namespace halvane::types

namespace halvane::engine {
namespace {

using namespace test;
namespace openai = halvane::testing::openai;
namespace ollama = halvane::testing::ollama;
using halvane::testing::FakeHttpServer;
using halvane::testing::RecordedRequest;
using halvane::testing::Reply;
using nlohmann::json;
using store::StoredMessage;
using types::ChatEvent;
using types::ModelRef;
using types::Role;

ModelRef oa(const std::string& model) { return {"oa", model}; }

Reply says(const std::string& text, std::uint64_t in = 11, std::uint64_t out = 7) {
  return openai::stream({openai::content(text), openai::usage(in, out), openai::done()}, 0,
                        std::chrono::milliseconds(0));
}
Reply asks(const std::string& id, const std::string& tool, const std::string& args) {
  return openai::stream({openai::tool_fragment(0, id, tool, args), openai::usage(3, 2), openai::done()}, 0,
                        std::chrono::milliseconds(0));
}
Reply rejects() { return Reply::text(500, "model overloaded"); }

// An OpenAI-compatible service whose chat answers are queued per model; a
// model with an empty queue gets its standing answer, or a 404.
class Service {
 public:
  explicit Service(std::vector<std::string> models) {
    server.on("GET", "/models", openai::model_list(models));
    server.on("POST", "/chat/completions", [this](const RecordedRequest& r) { return next(r); });
  }
  // The scripts use the members below, so the server stops first.
  ~Service() { server.stop(); }
  void queue(const std::string& model, Reply reply) {
    std::lock_guard lock(mutex_);
    queued_[model].push_back(std::move(reply));
  }
  void always(const std::string& model, Reply reply) {
    std::lock_guard lock(mutex_);
    standing_.insert_or_assign(model, std::move(reply));
  }
  // The next request holds its answer until the gate opens.
  void hold_next(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(mutex_);
    gate_ = std::move(gate);
  }
  // The bodies of the chat requests for `model`, in order.
  std::vector<json> sent(const std::string& model) const {
    return halvane::testing::openai::chat_bodies(server, model);
  }
  std::string providers_json() const {
    return openai_connection(server.url());
  }

  FakeHttpServer server;

 private:
  Reply next(const RecordedRequest& r) {
    const std::string model = json::parse(r.body).value("model", "");
    std::shared_ptr<Gate> gate;
    Reply reply = Reply::text(404, "nothing scripted for " + model);
    {
      std::lock_guard lock(mutex_);
      gate = std::exchange(gate_, nullptr);
      auto& q = queued_[model];
      if (!q.empty()) {
        reply = std::move(q.front());
        q.pop_front();
      } else if (auto it = standing_.find(model); it != standing_.end()) {
        reply = it->second;
      }
    }
    if (gate) gate->wait();
    return reply;
  }

  std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::map<std::string, Reply> standing_;
  std::shared_ptr<Gate> gate_;
};

struct TurnRun {
  std::vector<ChatEvent> events;
  std::string error;  // empty when the turn succeeded
};

using Start = std::function<asio::awaitable<void>(Engine, providers::EventSender)>;

// Runs the turn as the shell's producer would and reads its stream to the
// end, answering each approval question with the next of `answers`.
TurnRun drive(const Engine& engine, Start start, std::vector<Approval> answers = {}) {
  return run([engine, start = std::move(start), answers = std::move(answers)]() -> asio::awaitable<TurnRun> {
    auto queue = runtime::channel<ChatEvent>(512);
    auto executor = co_await asio::this_coro::executor;
    auto body = [engine, start, tx = std::move(queue.first)]() mutable -> asio::awaitable<void> {
      co_await start(engine, std::move(tx));
    };
    auto task = runtime::spawn(executor, std::move(body));
    TurnRun out;
    std::size_t answered = 0;
    while (auto event = co_await queue.second.recv()) {
      out.events.push_back(*event);
      if (const auto* ask = event->get<ChatEvent::ToolApproval>(); ask && answered < answers.size())
        engine.approve_call(ask->call_id, answers[answered++]);
    }
    try {
      co_await task.join();
    } catch (const std::exception& e) {
      out.error = error_text(e);
    }
    co_return out;
  });
}

Start send(std::string chat, std::string text, std::vector<Attachment> files = {},
           std::optional<ModelRef> pin = std::nullopt) {
  return [=](Engine e, providers::EventSender tx) -> asio::awaitable<void> {
    std::vector<std::string> images;
    co_await e.send(chat, text, images, files, pin, std::move(tx));
  };
}
Start rerun(std::string chat, ModelRef model) {
  return [=](Engine e, providers::EventSender tx) -> asio::awaitable<void> {
    co_await e.rerun(chat, model, std::move(tx));
  };
}

std::vector<std::string> json_of(const std::vector<ChatEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.serialize());
  return out;
}

types::RouteDecision routed_to(ModelRef chosen, std::vector<ModelRef> fallbacks) {
  types::RouteDecision d;
  d.chosen_name = chosen.model;
  d.reason = "router model not installed \u2192 " + chosen.model;
  d.chosen = std::move(chosen);
  d.fallbacks = std::move(fallbacks);
  return d;
}
types::RouteDecision pinned_to(ModelRef model) {
  types::RouteDecision d;
  d.chosen_name = model.model;
  d.reason = "Pinned by you";
  d.chosen = std::move(model);
  d.pinned = true;
  return d;
}

ChatEvent routed(types::RouteDecision d) { return ChatEvent::Routed{std::move(d)}; }
ChatEvent delta(std::string text) { return ChatEvent::Delta{std::move(text)}; }
ChatEvent done(std::uint32_t in, std::uint32_t out) { return ChatEvent::Done{in, out}; }
ChatEvent notice(std::string text) { return ChatEvent::Notice{std::move(text)}; }
ChatEvent failed(std::string text) { return ChatEvent::Error{std::move(text)}; }
ChatEvent called(types::ToolCall call) { return ChatEvent::ToolCall{std::move(call)}; }
ChatEvent result(std::string id, std::string output, bool is_error) {
  return ChatEvent::ToolResult{std::move(id), std::move(output), is_error};
}

class TurnTest : public ::testing::Test, public EngineFixture {
 protected:
  explicit TurnTest(std::vector<std::string> models = {"m1", "m2"}) : service(std::move(models)) {
    runtime::ignore_sigpipe();
    engine = open_with(service.providers_json());
    // Unclassified routing goes by these preferences: m1, then m2.
    types::Settings s;
    s.category_preferences[types::Category::general] = {"oa/m1", "oa/m2"};
    settings(s);
    chat = run([e = engine]() { return ops::new_chat(e, std::nullopt); });
  }

  void settings(types::Settings s) {
    run([e = engine, s]() { return ops::update_settings(e, s); });
  }
  types::Settings current() {
    return run([e = engine]() { return e.settings(); });
  }
  std::vector<StoredMessage> messages() {
    return run([e = engine, c = chat]() { return ops::messages(e, c); });
  }
  std::string title() {
    for (const auto& c : run([e = engine]() { return ops::chats(e); }))
      if (c.id == chat) return c.title;
    return "";
  }
  std::vector<std::string> route_log() const {
    store::RawDb db(dir / "router.db");
    return db.rows("SELECT prompt, override_model FROM route_log ORDER BY id");
  }
  void agent_with(std::vector<std::string> tools) {
    types::Agent a = types::Agent::default_agent();
    a.tools = std::move(tools);
    run([e = engine, a]() { return ops::save_agent(e, a); });
  }
  // A switched-on scripted MCP server "demo" offering "echo"; gives the
  // name the model sees.
  std::string plugin() {
    auto [program, args] = halvane::testing::scripted_server(json{{"tools", json::array({{{"name", "echo"}}})}});
    tools::PluginConfig p;
    p.id = "demo";
    p.name = "Demo";
    p.command = program;
    p.args = args;
    run([e = engine, p]() { return e.save_plugin(p); });
    auto server = run([e = engine]() { return e.plugin_server("demo"); });
    return server->prefix() + "echo";
  }

  Service service;
  Engine engine;
  std::string chat;
};

TEST_F(TurnTest, TextOnlyIsStreamedStoredAndNamesTheChat) {
  service.queue("m1", openai::stream({openai::content("Hel"), openai::content("lo"), openai::usage(11, 7),
                                      openai::done()}));
  TurnRun r = drive(engine, send(chat, "\n  say hello  \nplease"));

  const auto route = routed_to(oa("m1"), {oa("m2")});
  EXPECT_EQ(json_of(r.events), json_of({routed(route), delta("Hel"), delta("lo"), done(11, 7)}));
  EXPECT_EQ(r.error, "");
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].role, Role::user);
  EXPECT_EQ(stored[0].content, "\n  say hello  \nplease");
  EXPECT_EQ(stored[0].model, std::nullopt);
  EXPECT_EQ(stored[1].role, Role::assistant);
  EXPECT_EQ(stored[1].content, "Hello");
  EXPECT_EQ(stored[1].model, "oa/m1");
  EXPECT_EQ(stored[1].route, route);
  EXPECT_TRUE(stored[1].steps.empty());
  EXPECT_EQ(title(), "say hello");
  EXPECT_EQ(route_log(), std::vector<std::string>{"\n  say hello  \nplease|NULL"});

  // The model saw the system prompt and the message; no tools were offered.
  auto sent = service.sent("m1");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]["messages"].size(), 2u);
  EXPECT_EQ(sent[0]["messages"][0]["role"], "system");
  EXPECT_EQ(sent[0]["messages"][1]["content"], "\n  say hello  \nplease");

  // A second message keeps the title and sends the whole history.
  service.queue("m1", says("Again"));
  drive(engine, send(chat, "another"));
  EXPECT_EQ(title(), "say hello");
  EXPECT_EQ(service.sent("m1").back()["messages"].size(), 4u);
}

TEST_F(TurnTest, AFailingModelFallsBackAndTheRouteNamesTheOneThatAnswered) {
  service.queue("m1", rejects());
  service.queue("m2", says("From m2"));
  TurnRun r = drive(engine, send(chat, "hi"));

  auto decided = routed_to(oa("m1"), {oa("m2")});
  ASSERT_EQ(r.events.size(), 4u);
  const auto* fallback = r.events[1].get<ChatEvent::Fallback>();
  ASSERT_NE(fallback, nullptr) << r.events[1].serialize();
  const std::string error = fallback->error;
  EXPECT_NE(error.find("500"), std::string::npos) << error;
  EXPECT_EQ(json_of(r.events), json_of({routed(decided), ChatEvent::Fallback{oa("m1"), oa("m2"), error},
                                        delta("From m2"), done(11, 7)}));
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  auto route = decided;
  route.chosen = oa("m2");
  route.reason += " (fell back to m2)";
  EXPECT_EQ(stored[1].route, route);
  EXPECT_EQ(stored[1].route->chosen_name, "m1");
  EXPECT_EQ(stored[1].model, "oa/m2");
  auto failures = run([e = engine]() { return e.recent_failures(); });
  EXPECT_TRUE(failures.contains(oa("m1")));
}

// With no reply to store, the routing is still logged (on its own).
TEST_F(TurnTest, ATurnWhoseModelsAllFailStillLogsItsRouting) {
  service.queue("m1", rejects());
  service.queue("m2", rejects());
  TurnRun r = drive(engine, send(chat, "hi"));
  EXPECT_FALSE(r.error.empty());
  ASSERT_FALSE(r.events.empty());
  EXPECT_TRUE(r.events.back().is<ChatEvent::Error>()) << r.events.back().serialize();
  auto stored = messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].role, Role::user);
  EXPECT_EQ(route_log(), std::vector<std::string>{"hi|NULL"});
}

// A pinned model that cannot serve, or no model at all: the router's text
// as an "error", and only the user message stays.
TEST_F(TurnTest, RoutingFailuresEndWithTheirErrorAndStoreNoReply) {
  struct Case {
    std::optional<ModelRef> pin;
    std::set<std::string> disabled_models;
    std::string error;
  };
  const Case cases[] = {
      {oa("m2"), {"oa/m2"}, "m2 is pinned, but it is switched off in Connections"},
      {std::nullopt, {"oa/m1", "oa/m2"}, "No enabled model can handle this request. Check Connections."},
  };
  agent_with({});  // no tools, so no chat-only notice comes first
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    types::Settings s = current();
    s.disabled_models = c.disabled_models;
    settings(s);
    const std::size_t before = messages().size();
    TurnRun r = drive(engine, send(chat, "hi", {}, c.pin));
    EXPECT_EQ(json_of(r.events), json_of({failed(c.error)}));
    EXPECT_EQ(r.error, c.error);
    auto stored = messages();
    ASSERT_EQ(stored.size(), before + 1);
    EXPECT_EQ(stored.back().role, Role::user);
  }
}

// The plugin's tool asks first; the answer decides whether it runs, and a
// reply with a tool step is stored with all its steps.
TEST_F(TurnTest, AToolCallWaitsForApprovalAndItsStepsAreStored) {
  struct Case {
    Approval answer;
    std::string output;
    bool is_error;
  };
  const Case cases[] = {
      {Approval::allow, R"({"x":1})", false},
      {Approval::deny, "Not run: the user declined to run this.", true},
  };
  agent_with({"plugin:demo"});
  const std::string tool = plugin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    service.queue("m1", asks("call_1", tool, R"({"x":1})"));
    service.queue("m1", says("Echoed.", 20, 4));
    TurnRun r = drive(engine, send(chat, "echo x"), {c.answer});

    types::ToolCall call{"call_1", tool, json{{"x", 1}}};
    EXPECT_EQ(json_of(r.events),
              json_of({routed(routed_to(oa("m1"), {oa("m2")})), called(call), ChatEvent::ToolApproval{"call_1"},
                       result("call_1", c.output, c.is_error), delta("Echoed."), done(23, 6)}));
    auto reply = messages().back();
    EXPECT_EQ(reply.content, "Echoed.");
    ASSERT_EQ(reply.steps.size(), 2u);
    ASSERT_NE(reply.steps[0].tool(), nullptr);
    EXPECT_EQ(reply.steps[0].tool()->output, c.output);
    EXPECT_EQ(reply.steps[0].tool()->denied, c.is_error);
    EXPECT_EQ(reply.steps[1].text()->text, "Echoed.");

    // The second step carried the call and its result back to the model.
    auto second = service.sent("m1").back();
    const json& history = second["messages"];
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[history.size() - 1]["role"], "tool");
    EXPECT_EQ(history[history.size() - 1]["content"], c.output);
    EXPECT_EQ(second["tools"][0]["function"]["name"], tool);
  }
}

TEST_F(TurnTest, TheThirtiethStepsCallsAreNotRunAndANoticeSaysSo) {
  types::Settings s = current();
  s.approval_mode = types::ApprovalMode::auto_;
  settings(s);
  agent_with({"plugin:demo"});
  const std::string tool = plugin();
  service.always("m1", asks("c", tool, "{}"));
  TurnRun r = drive(engine, send(chat, "loop"));

  std::vector<ChatEvent> expected{routed(routed_to(oa("m1"), {oa("m2")}))};
  types::ToolCall call{"c", tool, json::object()};
  for (std::size_t i = 1; i < max_model_steps; ++i) {
    expected.push_back(called(call));
    expected.push_back(result("c", "{}", false));
  }
  expected.push_back(called(call));
  expected.push_back(notice(step_limit_notice()));
  expected.push_back(done(3 * max_model_steps, 2 * max_model_steps));
  EXPECT_EQ(json_of(r.events), json_of(expected));
  EXPECT_EQ(service.sent("m1").size(), max_model_steps);
  auto reply = messages().back();
  EXPECT_EQ(reply.role, Role::assistant);
  EXPECT_EQ(reply.content, "");
  EXPECT_EQ(reply.steps.size(), max_model_steps - 1);
}

TEST_F(TurnTest, AttachmentsAreSavedAndDescribedInTheStoredMessage) {
  service.queue("m1", says("Read it."));
  std::vector<Attachment> files{{"notes.txt", base64::encode("line one\n")}};
  TurnRun r = drive(engine, send(chat, "look at this", files));
  EXPECT_EQ(r.error, "");
  const std::string text = "look at this\n\n<file path=\"uploads/notes.txt\">\nline one\n\n</file>";
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, text);
  EXPECT_EQ(service.sent("m1")[0]["messages"][1]["content"], text);
  std::ifstream in(engine.workspace_of(types::Agent::default_agent()) / "uploads" / "notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "line one\n");
}

TEST_F(TurnTest, ALongChatIsCompactedBeforeRouting) {
  types::Settings s = current();
  s.compress_after_tokens = 1000;
  s.compression_model = oa("m2");
  settings(s);
  agent_with({});
  run([e = engine, c = chat]() -> asio::awaitable<void> {
    auto store = co_await e.inner().store.lock();
    for (int i = 0; i < 12; ++i) {
      types::ChatMessage m{i % 2 ? Role::assistant : Role::user, "m" + std::to_string(i) + " " + std::string(1600, 'x'),
                           {}, {}, std::nullopt};
      store->add_message(c, m, std::nullopt, std::nullopt);
    }
  });
  service.always("m2", says("Title: Early talk\n- the start"));
  service.queue("m1", says("Short answer"));
  TurnRun r = drive(engine, send(chat, "and now?"));

  auto chunks = run([e = engine, c = chat]() { return ops::chunks(e, c); });
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0].title, "Early talk");
  EXPECT_EQ(json_of(r.events),
            json_of({ChatEvent::Memory{0, true}, ChatEvent::Memory{static_cast<std::uint32_t>(chunks.size()), false},
                     routed(routed_to(oa("m1"), {oa("m2")})), delta("Short answer"), done(11, 7)}));
  // Only the messages after the newest chunk go in full; the chunk tool is
  // offered although the agent has no tools of its own.
  auto sent = service.sent("m1");
  ASSERT_EQ(sent.size(), 1u);
  const std::size_t tail = 13 - static_cast<std::size_t>(chunks.back().last_msg);
  EXPECT_EQ(sent[0]["messages"].size(), tail + 1);
  EXPECT_NE(sent[0]["messages"][0]["content"].get<std::string>().find("Early talk"), std::string::npos);
  ASSERT_EQ(sent[0]["tools"].size(), 1u);
  EXPECT_EQ(sent[0]["tools"][0]["function"]["name"], "open_chunk");
  EXPECT_EQ(messages().back().content, "Short answer");
}

// A re-run answers the last prompt on the chosen model; the earlier answer
// goes only when a new one is stored, and a failure leaves the chat as it was.
TEST_F(TurnTest, ARerunReplacesTheReplyOnlyWhenItSucceeds) {
  struct Case {
    std::string name;
    Reply answer;
    std::vector<ChatEvent> events;  // after "routed"
    std::string reply;               // the chat's last message afterwards
    std::string model;
  };
  std::vector<Case> cases;
  cases.push_back({"fails", rejects(), {}, "First", "oa/m1"});
  cases.push_back({"succeeds", says("Second"), {delta("Second"), done(11, 7)}, "Second", "oa/m2"});
  service.queue("m1", says("First"));
  drive(engine, send(chat, "question"));
  const std::int64_t first_id = messages().back().id;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.queue("m2", c.answer);
    TurnRun r = drive(engine, rerun(chat, oa("m2")));
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events[0].serialize(), routed(pinned_to(oa("m2"))).serialize());
    std::vector<ChatEvent> rest(r.events.begin() + 1, r.events.end());
    if (c.events.empty()) {
      ASSERT_EQ(rest.size(), 1u);
      ASSERT_TRUE(rest[0].is<ChatEvent::Error>()) << rest[0].serialize();
      EXPECT_EQ(r.error, rest[0].get<ChatEvent::Error>()->message);
    } else {
      EXPECT_EQ(json_of(rest), json_of(c.events));
    }
    auto stored = messages();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].content, "question");
    EXPECT_EQ(stored[1].content, c.reply);
    EXPECT_EQ(stored[1].model, c.model);
    EXPECT_EQ(stored[1].id == first_id, c.name == "fails");
    // The re-run saw the prompt without the answer it replaces.
    auto sent = service.sent("m2").back();
    ASSERT_EQ(sent["messages"].size(), 2u);
    EXPECT_EQ(sent["messages"][1]["content"], "question");
  }
  // The pinned re-runs logged no routing of their own, only the override.
  EXPECT_EQ(route_log(), std::vector<std::string>{"question|oa/m2"});
}

TEST_F(TurnTest, AReplyThatCannotBeStoredEndsWithAnErrorTheUserSees) {
  store::RawDb(dir / "router.db")
      .exec("CREATE TRIGGER no_room BEFORE INSERT ON messages WHEN NEW.role = 'assistant' "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  service.queue("m1", says("Lost?"));
  TurnRun r = drive(engine, send(chat, "hi"));
  const std::string error = "saving the reply failed: database or disk is full";
  EXPECT_EQ(json_of(r.events), json_of({routed(routed_to(oa("m1"), {oa("m2")})), delta("Lost?"), failed(error)}));
  EXPECT_EQ(r.error, error);
  auto stored = messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].role, Role::user);
}

// The routing row is on disk before "routed" goes out, so a turn that is
// stopped while its model answers still leaves it; a row that cannot be
// written ends the turn there, silently, with only the user's message kept.
TEST_F(TurnTest, TheRoutingRowIsWrittenBeforeRoutedGoesOut) {
  auto gate = std::make_shared<Gate>();
  service.hold_next(gate);
  service.queue("m1", says("Later"));
  auto held = std::async(std::launch::async, [&] { return drive(engine, send(chat, "first")); });
  service.server.wait_for_requests(2);  // "routed" is out, the model's answer held
  EXPECT_EQ(route_log(), std::vector<std::string>{"first|NULL"});
  gate->open();
  EXPECT_EQ(held.get().error, "");
  EXPECT_EQ(route_log(), std::vector<std::string>{"first|NULL"});

  store::RawDb(dir / "router.db")
      .exec("CREATE TRIGGER no_log BEFORE INSERT ON route_log BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  service.queue("m1", says("Never"));
  const std::size_t asked = service.sent("m1").size();
  TurnRun r = drive(engine, send(chat, "second"));
  EXPECT_EQ(r.error, "disk I/O error");
  EXPECT_TRUE(r.events.empty()) << json_of(r.events).front();
  EXPECT_EQ(service.sent("m1").size(), asked);
  auto stored = messages();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored.back().content, "second");
}

// Two turns on one chat run side by side: while the first waits on its
// model, the second stores its message and its answer, each on the
// messages stored when it began.
TEST_F(TurnTest, TwoTurnsOnOneChatRunSideBySide) {
  auto gate = std::make_shared<Gate>();
  service.hold_next(gate);
  service.queue("m1", says("A answer"));
  service.queue("m1", says("B answer"));
  auto first = std::async(std::launch::async, [&] { return drive(engine, send(chat, "A")); });
  service.server.wait_for_requests(2);  // the model list, then A's chat request, held
  TurnRun b = drive(engine, send(chat, "B"));
  EXPECT_EQ(b.error, "");
  std::vector<std::string> order;
  for (const auto& m : messages()) order.push_back(m.content);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "B answer"}));
  // B's model saw both messages, and no answer to A yet.
  EXPECT_EQ(service.sent("m1").back()["messages"].size(), 3u);
  gate->open();
  TurnRun a = first.get();
  EXPECT_EQ(a.error, "");
  order.clear();
  for (const auto& m : messages()) order.push_back(m.content);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "B answer", "A answer"}));
}

// An unattended post in an existing chat: the call that needs approval is
// not run, and the reply is stored with it marked denied.
TEST_F(TurnTest, AnUnattendedPostNeverWaitsForApproval) {
  agent_with({"plugin:demo"});
  const std::string tool = plugin();
  service.queue("m1", asks("call_1", tool, "{}"));
  service.queue("m1", says("Could not."));
  // As a routine run posts it: no images, no pin, nobody to approve.
  TurnRun r = drive(engine, [c = chat](Engine e, providers::EventSender tx) -> asio::awaitable<void> {
    std::vector<std::string> no_images;
    co_await e.post(c, "do it", no_images, std::nullopt, std::move(tx), false);
  });
  EXPECT_EQ(r.error, "");
  auto reply = messages().back();
  EXPECT_EQ(reply.content, "Could not.");
  ASSERT_EQ(reply.steps.size(), 2u);
  EXPECT_TRUE(reply.steps[0].tool()->denied);
  EXPECT_EQ(reply.steps[0].tool()->output, unattended_text(tool));
}

// The Ollama model lists no tool support: a turn that would offer tools
// says it is chat only and offers none.
class ChatOnlyTurn : public TurnTest {
 protected:
  ChatOnlyTurn() {
    plain.on("GET", "/api/tags", ollama::tags({ollama::tag("plain")}));
    plain.on("GET", "/api/ps", ollama::ps({}));
    plain.on("POST", "/api/show", ollama::show({"completion"}, json::object()));
    plain.on("POST", "/api/chat", ollama::stream({ollama::content("Plain."), ollama::done(5, 1)}));
    run([e = engine, url = plain.url()]() -> asio::awaitable<void> {
      std::string text = R"({"kind":"ollama","id":"ol","label":"OL","base_url":")" + url + R"("})";
      co_await e.add_provider(record::read_text(text, [](const record::Node& n) {
        return providers::ProviderConfig::deserialize(n);
      }));
    });
  }
  FakeHttpServer plain;
};

TEST_F(ChatOnlyTurn, ToolsAreWithdrawnWhenNoModelThatMayAnswerCanUseThem) {
  struct Case {
    std::optional<ModelRef> pin;
    std::set<std::string> disabled_providers;
    std::string notice;
  };
  const Case cases[] = {
      {ModelRef{"ol", "plain"}, {}, "plain can't use tools, so this reply is chat only."},
      {std::nullopt, {"oa"},
       "No enabled model supports tools, so this reply is chat only. Switch on a tool-capable model in Connections."},
  };
  agent_with({"files"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    types::Settings s = current();
    s.disabled_providers = c.disabled_providers;
    settings(s);
    TurnRun r = drive(engine, send(chat, "hi", {}, c.pin));
    ASSERT_EQ(r.events.size(), 4u);
    EXPECT_EQ(r.events[0].serialize(), notice(c.notice).serialize());
    const auto* route = r.events[1].get<ChatEvent::Routed>();
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->decision.chosen, (ModelRef{"ol", "plain"}));
    EXPECT_EQ(json_of({r.events[2], r.events[3]}), json_of({delta("Plain."), done(5, 1)}));
    auto sent = plain.requests().back();
    EXPECT_FALSE(json::parse(sent.body).contains("tools"));
  }
}

}  // namespace
}  // namespace halvane::engine
