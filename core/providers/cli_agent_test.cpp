#include "providers/cli_agent.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "providers/cli_agent_prompt.hpp"
#include "providers/cli_agent_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "testing/env_var.hpp"
#include "testing/provider_chat.hpp"
#include "testing/temp_dir.hpp"
#include "util/error.hpp"

namespace halvane::providers {
namespace {

using testing::ChatResult;
using testing::chat;
using testing::hello;
using testing::run;

namespace fs = std::filesystem;
using types::ChatEvent;
using nlohmann::json;

constexpr CliKind all_kinds[] = {CliKind::claude_code, CliKind::codex, CliKind::gemini, CliKind::hermes,
                                 CliKind::open_code};

// A test folder with the fake agent linked into bin/ under every program
// name; see testing/fake_agents/fake_agent for its control and record files.
class FakeAgents {
 public:
  FakeAgents() {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "control");
    for (CliKind kind : all_kinds)
      fs::create_symlink(fs::path(HALVANE_SOURCE_DIR) / "testing/fake_agents/fake_agent", path(kind));
  }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path path(CliKind kind) const { return bin() / std::string(cli_program(kind)); }
  std::shared_ptr<const CliAgent> agent(CliKind kind) const {
    return std::make_shared<CliAgent>("cli-test", std::string(cli_default_label(kind)), path(kind), kind);
  }
  void control(CliKind kind, std::string_view what, std::string_view content) const {
    dir_.write(fs::path("control") / (std::string(cli_program(kind)) + "." + std::string(what)), content);
  }
  std::string record(CliKind kind, std::string_view what) const {
    return dir_.read(fs::path("record") / (std::string(cli_program(kind)) + "." + std::string(what)));
  }
  std::vector<std::string> args(CliKind kind) const {
    std::string raw = record(kind, "args");
    std::vector<std::string> out;
    for (std::size_t start = 0; start < raw.size();) {
      const auto end = raw.find('\0', start);
      out.push_back(raw.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  pid_t pid(CliKind kind, std::string_view what) const { return std::stoi(record(kind, what)); }

 private:
  testing::TempDir dir_{"cli-agent-test"};
};

std::string line_of(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

using testing::message;

std::string claude_text(std::string_view text) {
  json line = {{"type", "stream_event"},
               {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
  return line.dump() + "\n";
}

// A process that has ended (a zombie waiting for its parent counts as ended).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return false;
  const auto paren = line.rfind(')');
  return paren + 2 < line.size() && line[paren + 2] != 'Z' && line[paren + 2] != 'X';
}

// Signals take effect asynchronously for processes that are not our own
// children, so give them a moment to go.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !alive(pid);
}

TEST(CliAgentDetect, FindsTheProgramsOnThePathInKindOrder) {
  testing::TempDir dir("cli-detect");
  const fs::path fake = fs::path(HALVANE_SOURCE_DIR) / "testing/fake_agents/fake_agent";
  fs::create_directories(dir / "first");
  fs::create_directories(dir / "second");
  fs::create_symlink(fake, dir / "first/opencode");
  fs::create_symlink(fake, dir / "second/claude");
  fs::create_symlink(fake, dir / "second/opencode");  // shadowed by the first folder's
  dir.write("first/codex", "not executable");
  testing::EnvVar path("PATH", ":relative/bin::" + (dir / "first").string() + ":" + (dir / "second").string());

  std::vector<ProviderConfig> found = cli_agent::detect();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], ProviderConfig(ProviderConfig::CliAgent{"cli-claude", "Claude Code", CliKind::claude_code,
                                                              (dir / "second/claude").string()}));
  EXPECT_EQ(found[1], ProviderConfig(ProviderConfig::CliAgent{"cli-opencode", "opencode", CliKind::open_code,
                                                              (dir / "first/opencode").string()}));
}

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A program in the working folder, or in a folder named relative to it, is
// never picked up: the working folder changes with every run.
TEST(CliAgentDetect, SkipsEmptyAndRelativePathEntries) {
  testing::TempDir dir("cli-detect");
  const fs::path fake = fs::path(HALVANE_SOURCE_DIR) / "testing/fake_agents/fake_agent";
  fs::create_directories(dir / "relative");
  fs::create_directories(dir / "absolute");
  fs::create_symlink(fake, dir / "codex");
  fs::create_symlink(fake, dir / "relative/codex");
  fs::create_symlink(fake, dir / "relative/gemini");
  fs::create_symlink(fake, dir / "absolute/gemini");
  ScopedCwd cwd(dir.path());
  testing::EnvVar path("PATH", "::relative:.:" + (dir / "absolute").string() + ":");
  std::vector<ProviderConfig> found = cli_agent::detect();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], ProviderConfig(ProviderConfig::CliAgent{"cli-gemini", "Gemini CLI", CliKind::gemini,
                                                              (dir / "absolute/gemini").string()}));
}

TEST(CliAgentDetect, NothingFoundIsAnEmptyList) {
  testing::TempDir dir("cli-detect");
  testing::EnvVar path("PATH", dir.path().string());
  EXPECT_TRUE(cli_agent::detect().empty());
}

TEST(CliAgentHealth, LooksAtTheProgramFileOnly) {
  testing::TempDir dir("cli-health");
  fs::path script = dir.write("agent", "#!/bin/sh\n");
  fs::permissions(script, fs::perms::owner_all);
  fs::create_symlink(script, dir / "link");
  fs::path plain = dir.write("plain", "x");
  fs::permissions(plain, fs::perms(0644));
  fs::path group_only = dir.write("group_only", "x");
  fs::permissions(group_only, fs::perms(0610));
  fs::create_directories(dir / "folder");
  struct Case {
    fs::path path;
    types::ProviderStatus status;
  };
  types::ProviderStatus online;
  online.online = true;
  const std::vector<Case> cases = {
      {script, online},
      {dir / "link", online},
      {group_only, online},
      {plain, types::ProviderStatus::offline("not executable")},
      {dir / "folder", types::ProviderStatus::offline("not executable")},
      {dir / "missing", types::ProviderStatus::offline("No such file or directory (os error 2)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto agent = std::make_shared<CliAgent>("cli-claude", "Claude Code", c.path, CliKind::claude_code);
    EXPECT_EQ(run([agent]() { return agent->health(); }), c.status);
  }
}

TEST(CliAgentModels, FixedListsAndCapabilities) {
  auto claude = std::make_shared<CliAgent>("cli-claude", "Claude Code", "/nowhere", CliKind::claude_code);
  auto models = run([claude]() { return claude->models(); });
  ASSERT_EQ(models.size(), 3u);
  const std::pair<std::string, std::string> names[] = {
      {"opus", "Claude Opus"}, {"sonnet", "Claude Sonnet"}, {"haiku", "Claude Haiku"}};
  for (std::size_t i = 0; i < 3; ++i) {
    types::ModelInfo expected;
    expected.model_ref = {"cli-claude", names[i].first};
    expected.display_name = names[i].second + " \xC2\xB7 Claude Code";
    expected.caps = {true, true, true, 200000};
    expected.locality = types::Locality::cloud;
    EXPECT_EQ(models[i], expected);
  }
  for (CliKind kind : {CliKind::codex, CliKind::gemini, CliKind::hermes}) {
    auto agent = std::make_shared<CliAgent>("cli-x", "Label", "/nowhere", kind);
    auto list = run([agent]() { return agent->models(); });
    types::ModelInfo expected;
    expected.model_ref = {"cli-x", "default"};
    expected.display_name = "Default model \xC2\xB7 Label";
    expected.caps = {false, false, true, 200000};
    expected.locality = types::Locality::cloud;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], expected);
  }
}

TEST(CliAgentModels, OpencodeListsWhatItsProgramPrints) {
  FakeAgents fakes;
  fakes.control(CliKind::open_code, "out",
                "anthropic/claude-sonnet-4\n   openai/gpt-4o  \r\nhas/slash and space\nnoslash\n\nlocal/m");
  fakes.control(CliKind::open_code, "err", "warning: ignored\n");
  fakes.control(CliKind::open_code, "exit", "3");
  auto agent = fakes.agent(CliKind::open_code);
  auto models = run([agent]() { return agent->models(); });
  std::vector<std::string> ids;
  for (const auto& m : models) {
    ids.push_back(m.model_ref.model);
    EXPECT_EQ(m.display_name, m.model_ref.model + " \xC2\xB7 opencode");
    EXPECT_FALSE(m.caps.vision);
    EXPECT_FALSE(m.caps.tools);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"anthropic/claude-sonnet-4", "openai/gpt-4o", "local/m"}));
  EXPECT_EQ(fakes.args(CliKind::open_code), std::vector<std::string>{"models"});

  fakes.control(CliKind::open_code, "out", "");
  EXPECT_TRUE(run([agent]() { return agent->models(); }).empty());
}

TEST(CliAgentModels, OpencodeThatCannotStartFails) {
  auto agent = std::make_shared<CliAgent>("cli-opencode", "opencode", "/nonexistent/opencode", CliKind::open_code);
  std::string error;
  try {
    run([agent]() { return agent->models(); });
  } catch (const std::exception& e) {
    error = error_text(e);
  }
  EXPECT_EQ(error, "No such file or directory (os error 2)");
}

TEST(CliAgentModels, AHangingOpencodeListingIsStopped) {
  FakeAgents fakes;
  fakes.control(CliKind::open_code, "hang", "");
  auto agent = std::make_shared<CliAgent>("cli-opencode", "opencode", fakes.path(CliKind::open_code),
                                          CliKind::open_code, CliAgent::Limits{std::chrono::milliseconds(1500)});
  // The limit passes only once the listing hangs for certain: the program
  // has started its child and the time-out is parked.
  runtime::Runtime rt;
  auto& time = runtime::ManualTime::install(rt.context());
  auto task = rt.spawn([agent]() { return agent->models(); });
  time.wait_for_sleepers(1);
  const fs::path child_record = fakes.bin().parent_path() / "record" / "opencode.child";
  while (!fs::exists(child_record) || fs::file_size(child_record) == 0) std::this_thread::yield();
  time.advance(std::chrono::milliseconds(1500));
  std::string error;
  try {
    task.wait_blocking();
  } catch (const std::exception& e) {
    error = error_text(e);
  }
  EXPECT_EQ(error, "timed out after 1500 ms");
  EXPECT_TRUE(ends_soon(fakes.pid(CliKind::open_code, "pid")));
  EXPECT_TRUE(ends_soon(fakes.pid(CliKind::open_code, "child")));
}

TEST(CliAgentSandbox, PrivateUniqueAndRemovedWithoutFollowingLinks) {
  testing::TempDir outside("cli-outside");
  outside.write("keep.txt", "keep");
  fs::path first, second;
  {
    auto a = cli_agent::Sandbox::create();
    auto b = cli_agent::Sandbox::create();
    first = a.path();
    second = b.path();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(first.filename().string().starts_with("router-cli-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::create_directories(first / "deep/er");
    std::ofstream(first / "deep/er/file.txt") << "x";
    fs::create_directory_symlink(outside.path(), first / "link");
    fs::permissions(first / "deep", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(first)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(second)));
  EXPECT_EQ(outside.read("keep.txt"), "keep");
}

// What every kind is started with, where, and what it reads.
TEST(CliAgentChat, StartsEveryKindInAPrivateScratchFolder) {
  FakeAgents fakes;
  types::ChatRequest request;
  request.messages = {message(types::Role::system, "Be brief."), message(types::Role::user, "Say hi.")};
  const std::string prompt = cli_agent::render_prompt(request);
  for (CliKind kind : all_kinds) {
    for (std::string model : {"default", "m-1"}) {
      SCOPED_TRACE(std::string(cli_program(kind)) + " " + model);
      ChatResult result = chat(fakes.agent(kind), request, model);
      EXPECT_EQ(result.error, "");
      EXPECT_EQ(result.events, std::vector<ChatEvent>{ChatEvent::Done{}});

      const fs::path cwd = line_of(fakes.record(kind, "cwd"));
      EXPECT_EQ(cwd.parent_path(), fs::canonical(fs::temp_directory_path()));
      EXPECT_TRUE(cwd.filename().string().starts_with("router-cli-"));
      EXPECT_EQ(line_of(fakes.record(kind, "mode")), "700");
      EXPECT_FALSE(fs::exists(cwd)) << "the scratch folder is removed";

      auto expected = cli_agent::invocation(kind, model, cwd, prompt);
      std::vector<std::string> args = fakes.args(kind);
      if (kind == CliKind::open_code) {
        ASSERT_GE(args.size(), 6u);
        EXPECT_EQ(fs::canonical(fs::temp_directory_path()) / fs::path(args[5]).filename(), cwd);
        args[5] = cwd.string();
      }
      EXPECT_EQ(args, expected.args);
      EXPECT_EQ(fakes.record(kind, "stdin"), expected.input.value_or(""));
    }
  }
  // Hermes Agent takes the prompt as its last argument; everyone else reads it.
  EXPECT_EQ(fakes.args(CliKind::hermes).back(), prompt);
  EXPECT_EQ(fakes.record(CliKind::claude_code, "stdin"), prompt);
}

TEST(CliAgentChat, LongPromptsReachStandardInputWholeAndArgumentsCut) {
  FakeAgents fakes;
  types::ChatRequest request;
  std::string big(cli_agent::max_argument_prompt - 1, 'x');
  big += "\xC3\xA9";  // straddles the limit
  big += std::string(200'000 - big.size(), 'y');
  request.messages = {message(types::Role::user, big)};
  EXPECT_EQ(chat(fakes.agent(CliKind::claude_code), request, "default").error, "");
  EXPECT_EQ(fakes.record(CliKind::claude_code, "stdin"), big);
  EXPECT_EQ(chat(fakes.agent(CliKind::hermes), request, "default").error, "");
  EXPECT_EQ(fakes.args(CliKind::hermes).back(), big.substr(0, cli_agent::max_argument_prompt - 1));
}

TEST(CliAgentChat, AnAgentThatPrintsBeforeReadingALargePromptDoesNotDeadlock) {
  FakeAgents fakes;
  // Both more than a pipe holds: written whole before reading, each side
  // would wait for the other for ever.
  std::string early;
  for (int i = 0; i < 20000; ++i) early += "progress line " + std::to_string(i) + "\n";
  fakes.control(CliKind::codex, "early", early);
  types::ChatRequest request;
  request.messages = {message(types::Role::user, std::string(1'000'000, 'p'))};
  auto result = chat(fakes.agent(CliKind::codex), request, "default");
  EXPECT_EQ(result.error, "");
  std::string shown;
  for (const auto& e : result.events)
    if (const auto* d = e.get<ChatEvent::Delta>()) shown += d->text;
  EXPECT_EQ(shown, early);
  EXPECT_EQ(fakes.record(CliKind::codex, "stdin"), cli_agent::render_prompt(request));
}

TEST(CliAgentChat, ClaudeCodeStreamsThinkingTextAndUsage) {
  FakeAgents fakes;
  json thinking = {{"type", "stream_event"},
                   {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "thinking_delta"}, {"thinking", "Hmm."}}}}}};
  json result = {{"type", "result"},
                 {"usage",
                  {{"input_tokens", 10}, {"cache_creation_input_tokens", 5}, {"cache_read_input_tokens", 100},
                   {"output_tokens", 7}}}};
  fakes.control(CliKind::claude_code, "out",
                "{\"type\":\"system\",\"subtype\":\"init\"}\n" + thinking.dump() + "\n   \n" + claude_text("Hel") +
                    claude_text("") + claude_text("lo") + result.dump() + "\n");
  ChatResult r = chat(fakes.agent(CliKind::claude_code), hello(), "opus");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.events, (std::vector<ChatEvent>{ChatEvent::Thinking{"Hmm."}, ChatEvent::Delta{"Hel"},
                                              ChatEvent::Delta{"lo"}, ChatEvent::Done{115, 7}}));
}

TEST(CliAgentChat, ClaudeCodeWithToolsHoldsTheMarkupBackAndCallsTheTool) {
  FakeAgents fakes;
  fakes.control(CliKind::claude_code, "out",
                claude_text("Saving the plan. <to") +
                    claude_text("ol_call name=\"write_file\">\n<arg name=\"path\">notes/plan.md</arg>\n</tool_call>"));
  types::ChatRequest request = hello();
  request.tools = {{"write_file", "Writes a file.", json::parse(R"({"properties":{"path":{"type":"string"}}})")}};
  ChatResult r = chat(fakes.agent(CliKind::claude_code), request, "default");
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0], ChatEvent(ChatEvent::Delta{"Saving the plan. "}));
  const auto* call = r.events[1].get<ChatEvent::ToolCall>();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->call.name, "write_file");
  EXPECT_EQ(call->call.input, json({{"path", "notes/plan.md"}}));
  EXPECT_TRUE(call->call.id.starts_with("cli_") && call->call.id.ends_with("_0")) << call->call.id;
  EXPECT_EQ(r.events[2], ChatEvent(ChatEvent::Done{}));

  // Without tools offered nothing is held back and nothing is parsed.
  ChatResult plain = chat(fakes.agent(CliKind::claude_code), hello(), "default");
  EXPECT_EQ(plain.events,
            (std::vector<ChatEvent>{ChatEvent::Delta{"Saving the plan. <to"},
                                    ChatEvent::Delta{"ol_call name=\"write_file\">\n<arg name=\"path\">notes/plan.md"
                                                     "</arg>\n</tool_call>"},
                                    ChatEvent::Done{}}));
}

TEST(CliAgentChat, OpencodeAndPlainTextOutput) {
  FakeAgents fakes;
  fakes.control(CliKind::open_code, "out",
                "{\"type\":\"step_start\",\"part\":{}}\n"
                "{\"type\":\"reasoning\",\"part\":{\"text\":\"Thinking\"}}\n"
                "{\"type\":\"text\",\"part\":{\"text\":\"Hi there\"}}\n"
                "{\"type\":\"step_finish\",\"part\":{\"reason\":\"stop\",\"tokens\":{\"input\":20,\"output\":4}}}\n");
  EXPECT_EQ(chat(fakes.agent(CliKind::open_code), hello(), "default").events,
            (std::vector<ChatEvent>{ChatEvent::Thinking{"Thinking"}, ChatEvent::Delta{"Hi there"},
                                    ChatEvent::Done{20, 4}}));
  fakes.control(CliKind::gemini, "out", "  first line\r\n\n<tool_call name=\"x\"></tool_call>\nlast");
  EXPECT_EQ(chat(fakes.agent(CliKind::gemini), hello(), "default").events,
            (std::vector<ChatEvent>{ChatEvent::Delta{"  first line\n"},
                                    ChatEvent::Delta{"<tool_call name=\"x\"></tool_call>\n"},
                                    ChatEvent::Delta{"last\n"}, ChatEvent::Done{}}));
}

TEST(CliAgentChat, Failures) {
  struct Case {
    CliKind kind;
    std::string out, err, exit;
    std::vector<ChatEvent> events;
    std::string error;
  };
  const std::vector<Case> cases = {
      {CliKind::codex, "partial\n", "  boom\nsecond line\n", "1", {ChatEvent::Delta{"partial\n"}},
       "Codex CLI exited with exit status: 1: boom\nsecond line"},
      {CliKind::hermes, "", "", "7", {}, "Hermes Agent exited with exit status: 7: "},
      // A line past the pipe's 8 MiB line limit is drained all the same;
      // the text keeps its first 4000 bytes.
      {CliKind::codex, "partial\n", "boom " + std::string(9u << 20, 'x') + "\nafter\n", "1",
       {ChatEvent::Delta{"partial\n"}}, "Codex CLI exited with exit status: 1: boom " + std::string(3995, 'x')},
      {CliKind::claude_code, claude_text("so far") + R"({"type":"result","is_error":true,"result":"Not logged in"})" "\n",
       "", "0", {ChatEvent::Delta{"so far"}}, "Not logged in"},
      {CliKind::open_code, R"({"type":"error","error":{"name":"X","data":{"message":"Model not found"}}})" "\n", "",
       "0", {}, "Model not found"},
      {CliKind::gemini, "ok\n\xFF\xFE\n", "", "0", {ChatEvent::Delta{"ok\n"}}, "stream did not contain valid UTF-8"},
  };
  FakeAgents fakes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fakes.control(c.kind, "out", c.out);
    fakes.control(c.kind, "err", c.err);
    fakes.control(c.kind, "exit", c.exit);
    ChatResult r = chat(fakes.agent(c.kind), hello(), "default");
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.events, c.events);
    EXPECT_FALSE(fs::exists(line_of(fakes.record(c.kind, "cwd"))));
  }
  fakes.control(CliKind::claude_code, "out", "{not json\n");
  EXPECT_NE(chat(fakes.agent(CliKind::claude_code), hello(), "default").error, "");

  auto missing = std::make_shared<CliAgent>("cli-codex", "Codex CLI", "/nonexistent/codex", CliKind::codex);
  EXPECT_EQ(chat(missing).error, "starting /nonexistent/codex: No such file or directory (os error 2)");
}

// A step the engine gives up on must not leave the program running (and
// spending) on its own.
TEST(CliAgentChat, AGoneReceiverOrAnAbortKillsTheProgramAndItsChildren) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "receiver gone");
    FakeAgents fakes;
    fakes.control(CliKind::codex, "hang", "");
    fakes.control(CliKind::codex, "out", "working\n");
    auto agent = fakes.agent(CliKind::codex);
    std::optional<ChatEvent> first = run([agent, abort]() -> asio::awaitable<std::optional<ChatEvent>> {
      auto [tx, rx] = runtime::channel<ChatEvent>(512);
      auto executor = co_await asio::this_coro::executor;
      auto task = runtime::spawn(executor, agent->chat("default", hello(), std::move(tx)));
      std::optional<ChatEvent> event = co_await rx.recv();
      if (abort)
        task.abort();
      else
        rx.reset();
      co_await task.wait_finished();
      co_return event;
    });
    EXPECT_EQ(first, ChatEvent(ChatEvent::Delta{"working\n"}));
    EXPECT_TRUE(ends_soon(fakes.pid(CliKind::codex, "pid")));
    EXPECT_TRUE(ends_soon(fakes.pid(CliKind::codex, "child")));
    EXPECT_FALSE(fs::exists(line_of(fakes.record(CliKind::codex, "cwd"))));
  }
}

}  // namespace
}  // namespace halvane::providers
