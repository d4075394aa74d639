// McpServer against the scripted server: the handshake as written on the
// wire, tool naming, calls, and every way a plugin can misbehave.
#include "tools/mcp/server.hpp"

#include "tools/mcp/names.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/signals.hpp"
#include "testing/mcp/scripted_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/until.hpp"
#include "util/error.hpp"

namespace halvane::tools {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs McpServer against a scripted plugin whose behaviour each test describes as JSON: the tools
// to list, how to answer the handshake, what to write to stderr. The runtime is shared by the
// suite, while the temporary folder, and with it the log of received lines, is new for each test.
class McpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Several tests talk to a plugin that has exited; writing to its closed pipe must give an
    // error, not end the test process.
    runtime::ignore_sigpipe();
    rt = new runtime::Runtime(runtime::RuntimeOptions{.worker_threads = 3});
  }
  static void TearDownTestSuite() {
    delete rt;
    rt = nullptr;
  }

  // Turns the behaviour into a command and its arguments. The default id "demo" is why tools are
  // called as "demo__..." below.
  PluginConfig plugin(json behaviour, std::string id = "demo") {
    auto [program, args] = halvane::testing::scripted_server(behaviour);
    PluginConfig config;
    config.id = std::move(id);
    config.name = "Demo";
    config.command = program;
    config.args = args;
    return config;
  }

  McpServerPtr start(PluginConfig config, mcp::Limits limits = {}) {
    return rt->block_on([&]() -> asio::awaitable<McpServerPtr> { co_return co_await McpServer::start(config, limits); });
  }

  // Gives the full nested error text, or "(started)" when the start unexpectedly worked, so that
  // the comparison fails readably.
  std::string start_error(PluginConfig config, mcp::Limits limits = {}) {
    try {
      start(std::move(config), limits);
    } catch (const std::exception& e) {
      return error_text(e);
    }
    return "(started)";
  }

  ToolResult call(const McpServerPtr& server, std::string name, json args = json::object()) {
    return rt->block_on([&]() -> asio::awaitable<ToolResult> { co_return co_await server->call(name, args); });
  }

  // Reads what the scripted server received, one message per line. It is empty unless the test
  // passed log_path() as "log".
  std::vector<std::string> log_lines() const {
    std::ifstream in(log_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string log_path() const { return (dir / "received.log").string(); }

  static runtime::Runtime* rt;
  halvane::testing::TempDir dir;
};

runtime::Runtime* McpServerTest::rt = nullptr;

// The smallest useful tool entry: a name and an object schema, without a description.
json tool(std::string name) { return json{{"name", std::move(name)}, {"inputSchema", {{"type", "object"}}}}; }

TEST_F(McpServerTest, HandshakeIsWrittenByteForByteAndIdsKeepRising) {
  auto server = start(plugin({{"log", log_path()}, {"tools", {tool("echo")}}}));
  EXPECT_TRUE(server->is_running());
  // The arguments go in as b, a and come back as a, b: nlohmann::json keeps object keys sorted,
  // which also makes the exact comparisons below possible.
  EXPECT_EQ(call(server, "demo__echo", {{"b", 1}, {"a", "x"}}).text, R"({"a":"x","b":1})");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"halvane","version":"0.1.1"},"protocolVersion":"2025-06-18"}})");
  // A notification has no id and uses up none, so the listing that follows it has id 2.
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  // The prefix is gone: the server is asked for "echo", the name it listed itself.
  EXPECT_EQ(lines[3], R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":"x","b":1},"name":"echo"}})");
}

TEST_F(McpServerTest, ToolsArePagedNamedAndCalledByTheirOwnNames) {
  const std::string long_text(1500, 'd');
  // Each entry tries one oddity: no name; an overlong description with a forged name key; no
  // schema at all; a null schema whose name clashes with the one before; a string as schema; and a
  // regular tool last.
  json tools = json::array({
      json{{"description", "no name"}},
      json{{"name", "read.file"}, {"description", long_text}, {"inputSchema", {{"type", "object"}, {"x-mcp-name", "forged"}}}},
      json{{"name", "a.b"}},
      json{{"name", "a_b"}, {"inputSchema", nullptr}},
      json{{"name", "odd"}, {"inputSchema", "not a schema"}},
      json{{"name", "echo"}, {"description", "Echo"}, {"inputSchema", {{"type", "object"}}}},
  });
  // Small pages force several list requests, and one of the cursors is the empty string, which
  // must be sent back like any other.
  auto server = start(plugin({{"log", log_path()}, {"tools", tools}, {"page_size", 2}, {"empty_cursor", true}},
                             "my plugin!"));
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[3], R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":""}})");
  EXPECT_EQ(lines[4], R"({"id":4,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"2"}})");

  const auto specs = server->tools();
  // Six tools were listed; the one without a name is left out.
  ASSERT_EQ(specs.size(), 5u);
  EXPECT_EQ(specs[0].name, "my_plugin___read_file");
  // Of the 1500 characters, 1000 are kept.
  EXPECT_EQ(specs[0].description, std::string(1000, 'd'));
  // The forged key was overwritten with the real name when the specs were built, and tools()
  // removed it from this copy.
  EXPECT_EQ(specs[0].input_schema, json({{"type", "object"}}));
  EXPECT_EQ(specs[1].name, "my_plugin___a_b");
  // Without a description the server's own name takes its place.
  EXPECT_EQ(specs[1].description, "a.b");
  EXPECT_EQ(specs[1].input_schema, json({{"type", "object"}}));
  // "a_b" would be offered under the name "a.b" already has; it stays reachable.
  EXPECT_EQ(specs[2].name, "my_plugin___a_b_2");
  // A null schema ends up as an empty object, whereas a missing one and the string above get
  // {"type":"object"}.
  EXPECT_EQ(specs[2].input_schema, json::object());
  EXPECT_EQ(specs[3].name, "my_plugin___odd");
  EXPECT_EQ(specs[3].input_schema, json({{"type", "object"}}));

  // The scripted server's error repeats the name it was asked for, which shows how each offered
  // name is translated back. For the first tool it is "read.file", not the forged name.
  for (const auto& [offered, own] : std::vector<std::pair<std::string, std::string>>{
           {"my_plugin___read_file", "read.file"}, {"my_plugin___a_b", "a.b"}, {"my_plugin___a_b_2", "a_b"}}) {
    const auto result = call(server, offered);
    EXPECT_TRUE(result.is_error) << offered;  // the scripted server has no such tool
    EXPECT_EQ(result.text, "tools/call: no tool " + own);
  }
  // This name matches no spec, so the call ends without a request; the text therefore lacks
  // "tools/call: ".
  EXPECT_EQ(call(server, "my_plugin___nope").text, "unknown tool my_plugin___nope");
  EXPECT_TRUE(call(server, "my_plugin___nope").is_error);
}

TEST_F(McpServerTest, AnswersAreTurnedIntoResults) {
  // These two tools answer with whatever the arguments hold, as a result or as a protocol error,
  // so each case below writes the raw answer itself.
  auto server = start(plugin({{"tools", {tool("result"), tool("error")}}}));
  struct Case {
    json args;
    std::string text;
    bool is_error;
  };
  // Cases worth noting: structured content is shown when the content list is empty; "isError"
  // counts only as a boolean, so the string "true" is no error; an "error" member counts even when
  // it is null, and without a message it reads "MCP error"; a null result is an empty success.
  const std::vector<Case> cases = {
      {{{"result", {{"content", {{{"type", "text"}, {"text", "x"}}, {{"type", "image"}, {"data", "AA=="}},
                                  {{"type", "resource"}, {"resource", {{"uri", "u"}, {"text", "y"}}}}}}}}},
       "x\n[image content omitted]\ny", false},
      {{{"result", {{"content", json::array()}, {"structuredContent", {{"n", 1}}}}}}, R"({"n":1})", false},
      {{{"result", {{"content", {{{"type", "text"}, {"text", "bad"}}}}, {"isError", true}}}}, "bad", true},
      {{{"result", {{"content", {{{"type", "text"}, {"text", "t"}}}}, {"isError", "true"}}}}, "t", false},
      {{{"error", {{"code", 1}, {"message", "boom"}}}}, "tools/call: boom", true},
      {{{"error", {{"code", 1}}}}, "tools/call: MCP error", true},
      {{{"error", nullptr}}, "tools/call: MCP error", true},
      {{{"result", nullptr}}, "", false},
  };
  for (const auto& c : cases) {
    // The member the case holds decides which tool is called.
    const bool is_error_call = c.args.contains("error");
    const auto result = call(server, is_error_call ? "demo__error" : "demo__result", c.args);
    EXPECT_EQ(result.text, c.text) << c.args.dump();
    EXPECT_EQ(result.is_error, c.is_error) << c.args.dump();
  }
}

TEST_F(McpServerTest, ServerRequestsAreAnsweredAndNotificationsIgnored) {
  // While it handles this call, the plugin sends requests of its own and expects answers to them.
  auto server = start(plugin({{"log", log_path()}, {"tools", {tool("ask")}}}));
  const auto result = call(server, "demo__ask");
  EXPECT_FALSE(result.is_error) << result.text;
  const auto lines = log_lines();
  // Four lines come from the handshake and the call; the other three are the client's answers.
  ASSERT_EQ(lines.size(), 7u);
  // The id goes back exactly as it came, here a string and below numbers.
  EXPECT_EQ(lines[4], R"({"id":"abc","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(lines[5], R"({"id":8,"jsonrpc":"2.0","result":{"roots":[]}})");
  // -32601 is JSON-RPC's "method not found", so a request the client does not support still gets
  // an answer and the plugin is not left waiting.
  EXPECT_EQ(lines[6], R"({"error":{"code":-32601,"message":"not supported"},"id":7,"jsonrpc":"2.0"})");
}

TEST_F(McpServerTest, OddResponsesAreSkippedAndTheRealAnswerStillCounts) {
  auto server = start(plugin({{"tools", {tool("lines")}}}));
  // Lines that must not be taken for the answer: the right id as a string or as a float, ids
  // nobody waits for, an array, text that is not JSON, a notification, and JSON nested 200 deep.
  const json lines = {R"({"id":"$ID","result":{"content":[{"type":"text","text":"text id"}]}})",
                      R"({"id":$ID.0,"result":{"content":[{"type":"text","text":"float id"}]}})",
                      R"({"id":-1,"result":1})", R"({"id":999,"result":1})", "[1,2]", "not json", "{\"method\":\"x\"}",
                      std::string(200, '[') + std::string(200, ']')};
  // The proper answer follows the odd lines. Getting its text shows that none of them ended the
  // call or the server.
  const auto result = call(server, "demo__lines", {{"text", lines}});
  EXPECT_EQ(result.text, "after lines");
  EXPECT_TRUE(server->is_running());
  // A response without "result" answers with null, which reads as no text.
  EXPECT_EQ(call(server, "demo__lines", {{"text", {R"({"id":$ID})"}}, {"answer", false}}), ToolResult::ok(""));
}

TEST_F(McpServerTest, AfterATimeOutRequestsFailAtOnceUntilTheLateAnswerWhichIsDropped) {
  const std::string fifo = (dir / "answer").string();
  // The tool answers once something is written to this named pipe, so the test decides when the
  // late answer comes instead of relying on sleeps.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  mcp::Limits limits;
  // Shortens the limit for calls alone; the handshake's requests pass a limit of their own.
  limits.request = 1s;
  auto server = start(plugin({{"tools", {tool("when_fifo"), tool("answer_id"), tool("echo")}}}), limits);
  // Runs into the 1 s limit, because nothing has been written to the pipe yet.
  const auto hung = call(server, "demo__when_fifo", {{"path", fifo}});
  EXPECT_EQ(hung.text, "tools/call: no answer within 1s");
  EXPECT_TRUE(hung.is_error);
  EXPECT_FALSE(server->is_answering());
  // Not sent: the plugin is still busy with the request that ran out, and
  // one hung plugin must not hold every turn for the whole limit.
  EXPECT_EQ(call(server, "demo__echo").text,
            "tools/call: the plugin has not answered since a request got no answer within 1s; "
            "restart it to try again at once");
  EXPECT_TRUE(server->is_running());

  // Its late answer comes and is dropped; the plugin is asked again.
  { std::ofstream(fifo) << "go"; }
  // Waits for the reader to see the late answer. Asking earlier could still be refused at once.
  rt->block_on([server]() { return halvane::testing::until([server] { return server->is_answering(); }); });
  // The hung call had id 3; another late answer to it arrives first and is
  // ignored. (A longer limit here: a busy machine may be slow to answer.)
  const json answer = rt->block_on([&]() -> asio::awaitable<json> {
    json params = {{"name", "answer_id"}, {"arguments", {{"id", 3}}}};
    co_return co_await server->request("tools/call", std::move(params), std::chrono::seconds(120));
  });
  // "own" is the text of the answer with the right id; the stray one for id 3 must not be matched
  // to this request.
  EXPECT_EQ(mcp::result_text(answer).text, "own");
  EXPECT_TRUE(server->is_running());
}

TEST_F(McpServerTest, AnExitFailsEveryWaitingRequestAtOnceAndTheServerIsNotReused) {
  auto server = start(plugin({{"tools", {tool("hang"), tool("exit")}}}));
  // Both calls are spawned before either is joined, so the first can be pending while the second
  // makes the process exit.
  auto results = rt->block_on([&]() -> asio::awaitable<std::vector<ToolResult>> {
    auto executor = co_await asio::this_coro::executor;
    auto hang = runtime::spawn(executor, [server]() -> asio::awaitable<ToolResult> {
      co_return co_await server->call("demo__hang", json::object());
    });
    auto exit = runtime::spawn(executor, [server]() -> asio::awaitable<ToolResult> {
      co_return co_await server->call("demo__exit", json::object());
    });
    std::vector<ToolResult> out;
    out.push_back(co_await hang.join());
    out.push_back(co_await exit.join());
    co_return out;
  });
  // Both get the same text, in whichever order they reached the plugin: "hang" would never be
  // answered, so the exit itself has to end it.
  for (const auto& r : results) {
    EXPECT_EQ(r.text, "tools/call: the plugin process exited");
    EXPECT_TRUE(r.is_error);
  }
  EXPECT_FALSE(server->is_running());
  EXPECT_EQ(call(server, "demo__hang").text, "tools/call: the plugin process exited");
}

TEST_F(McpServerTest, BrokenOutputEndsTheServer) {
  struct Case {
    std::string name;
    json args;
    std::string text;
  };
  // The third case sends 1001 characters, one more than this limit.
  mcp::Limits short_lines;
  short_lines.max_line = 1000;  // the handshake's lines are far shorter
  // "answer" is false where the tool would otherwise still reply, so the error can come from
  // nothing but the broken output.
  const std::vector<Case> cases = {
      {"invalid UTF-8", {{"hex", {"7b22a0ff7d0a"}}, {"answer", false}}, "tools/call: the plugin process exited"},
      {"output closed", json::object(), "tools/call: the plugin process exited"},
      {"a line too long", {{"text", {std::string(1001, 'x')}}, {"answer", false}},
       "tools/call: the plugin sent a line longer than 1000 bytes"},
  };
  for (const auto& c : cases) {
    // A new server for each case, since each one leaves its server unusable.
    auto server = start(plugin({{"tools", {tool("lines"), tool("close_stdout")}}}), short_lines);
    const auto first = call(server, c.name == "output closed" ? "demo__close_stdout" : "demo__lines", c.args);
    EXPECT_EQ(first.text, c.text) << c.name;
    EXPECT_FALSE(server->is_running()) << c.name;
    // Later calls fail at once instead of waiting out the time limit.
    EXPECT_EQ(call(server, "demo__lines").text, c.text) << c.name;
  }
}

TEST_F(McpServerTest, DroppingTheLastHandleStopsThePlugin) {
  auto server = start(plugin({{"tools", {tool("pid")}}}));
  // The tool answers with its own process id.
  const pid_t pid = std::stoi(call(server, "demo__pid").text);
  // A pidfd refers to this very process even if its number is given out again later. It has to be
  // opened while the plugin still runs.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(fd, 0);
  server.reset();
  // The pidfd becomes readable when the process ends. With a timeout of 0, poll does not wait, so
  // a plugin that was still stopping would fail the check.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);  // gone (killed and reaped) by the time the drop returns
  ::close(fd);
}

TEST_F(McpServerTest, ALastLineWithoutItsEndStillCounts) {
  // The answer arrives without a closing line feed and must be read when the output ends, not
  // dropped as incomplete.
  auto server = start(plugin({{"tools", {tool("partial")}}}));
  EXPECT_EQ(call(server, "demo__partial").text, "partial");
}

TEST_F(McpServerTest, TheEnvironmentIsInheritedWithTheConfiguredEntriesOnTop) {
  // Set before the start so that the child can inherit it; the configured entry of the same name
  // has to win.
  setenv("HALVANE_MCP_INHERITED", "yes", 1);
  auto config = plugin({{"tools", {tool("env")}}});
  config.env = {{"HALVANE_MCP_INHERITED", "replaced"}, {"TOKEN", "t0ken"}};
  auto server = start(config);
  const auto env = json::parse(call(server, "demo__env").text);
  EXPECT_EQ(env["HALVANE_MCP_INHERITED"], "replaced");
  EXPECT_EQ(env["TOKEN"], "t0ken");
  // Not configured, so it can come only from the inherited environment: the entries are added to
  // that environment and do not replace it.
  EXPECT_TRUE(env.contains("PATH"));
}

TEST_F(McpServerTest, AFloodOnStandardErrorNeverBlocksThePlugin) {
  auto server = start(plugin({{"tools", {tool("stderr")}}}));
  // At least 4 MB in 100000 lines, far more than a pipe holds. If nobody kept reading, the plugin
  // would block while writing and never answer "done".
  EXPECT_EQ(call(server, "demo__stderr", {{"count", 100000}, {"line", std::string(40, 'n')}}).text, "done");
  // The same with one huge line, which must not stop the reading either.
  EXPECT_EQ(call(server, "demo__stderr", {{"count", 1}, {"line", std::string(300000, 'x')}}).text, "done");
}

TEST_F(McpServerTest, StartFailuresSayWhy) {
  // Makes the silent plugin fail after one second instead of the default limit.
  mcp::Limits quick;
  quick.handshake = 1s;
  auto missing = plugin({});
  missing.command = "/nonexistent/mcp-server";
  // The command is one program name, not a shell line, so the space is part of the name looked
  // for.
  auto spaced = plugin({});
  spaced.command = "python3 -V";
  std::vector<std::string> many;
  for (int i = 1; i <= 24; ++i) many.push_back("line " + std::to_string(i));
  std::string tail = "Plugin output: line 6";  // the script's own last line makes 25
  for (int i = 7; i <= 24; ++i) tail += " | line " + std::to_string(i);
  struct Case {
    PluginConfig config;
    std::string text;
  };
  // The texts show how start builds its error: a program that cannot be started gives just that
  // error, a failed handshake follows the tail after ": ", and without a tail it stands alone. The
  // time-out text has the tail last, so here it ends in a space.
  const std::vector<Case> cases = {
      {missing, "starting `/nonexistent/mcp-server`: No such file or directory (os error 2)"},
      {spaced, "starting `python3 -V`: No such file or directory (os error 2)"},
      {plugin({{"stderr", {"boom"}}, {"init", {{"error", {{"code", 1}, {"message", "bad version"}}}}}}),
       "Plugin output: boom: initialize: bad version"},
      {plugin({{"init", {{"error", {{"code", 1}, {"message", "bad version"}}}}}}), "initialize: bad version"},
      {plugin({{"init", "exit"}}), "Plugin output: giving up: initialize: the plugin process exited"},
      {plugin({{"list_error", {{"code", 2}, {"message", "no list"}}}}), "tools/list: no list"},
      {plugin({{"stderr", many}, {"init", "exit"}}), tail + " | giving up: initialize: the plugin process exited"},
      // (What a silent plugin writes reaches the tail only if it runs soon
      // enough; this one writes nothing.)
      {plugin({{"init", "silent"}}), "the plugin didn't answer within 1s. "},
  };
  // Only the silent plugin needs the short limit; a busy machine may take
  // longer than that to start the others.
  for (const auto& c : cases) EXPECT_EQ(start_error(c.config, c.text.starts_with("the plugin didn't") ? quick : mcp::Limits{}), c.text);
}

TEST_F(McpServerTest, AnExitIsNoticedWhileAnAnswerIsAwaitedThoughItsOutputStaysOpen) {
  // The plugin reads the request and exits; what it left running still
  // holds its output (and standard error) open, so only the exit itself
  // can tell; noticed at the handshake's limit instead, the text would be
  // that limit's.
  PluginConfig config;
  config.id = "gone";
  config.name = "Gone";
  config.command = "/bin/sh";
  // The shell puts "sleep" in the background, where it inherits the pipes, then waits for one
  // line, the "initialize" request, and exits.
  config.args = {"-c", "sleep 600 & read request; exit 3"};
  // The shell wrote nothing to standard error, so the tail is empty and the handshake's error
  // appears by itself.
  EXPECT_EQ(start_error(config), "initialize: the plugin process exited");
}

TEST_F(McpServerTest, SecretsNeverShowInTheStderrTail) {
  // The plugin prints the named variables to standard error and then exits during the handshake,
  // which puts its stderr tail into the start error.
  auto config = plugin({{"env_stderr", {"API_TOKEN", "OTHER"}}, {"init", "exit"}});
  // The values configured here are what gets masked, whatever the entry is called: "OTHER" is
  // hidden just like "API_TOKEN".
  config.env = {{"API_TOKEN", "sk-very-secret"}, {"OTHER", "hunter2"}};
  const auto text = start_error(config);
  // The names must remain readable, so that the message still helps; the values must be missing
  // from the whole text, not just from these places.
  EXPECT_NE(text.find("API_TOKEN=***"), std::string::npos) << text;
  EXPECT_NE(text.find("OTHER=***"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace halvane::tools
