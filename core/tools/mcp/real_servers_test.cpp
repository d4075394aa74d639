// McpServer against the reference MCP servers from npm, run by node over
// stdio. testing/mcp/servers_setup (a step of scripts/setup) installs them;
// without them these tests fail.
#include <filesystem>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/signals.hpp"
#include "testing/mcp/scripted_server.hpp"
#include "testing/temp_dir.hpp"
#include "tools/mcp/server.hpp"
#include "util/error.hpp"

namespace halvane::tools {
namespace {

using nlohmann::json;

// Holds one runtime for the whole suite and wraps the coroutines of McpServer in blocking calls,
// so that the tests read as plain sequences. Each test starts its own server process, which ends
// when its last handle goes out of scope.
class RealMcpServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without this, writing to a server that has already exited would end the test process by
    // signal; the last test expects that write to come back as an error.
    runtime::ignore_sigpipe();
    rt = new runtime::Runtime(runtime::RuntimeOptions{.worker_threads = 2});
  }
  static void TearDownTestSuite() {
    delete rt;
    rt = nullptr;
  }

  // The package's entry script becomes node's first argument and the given ones follow it. A
  // missing script is reported with EXPECT because ASSERT cannot be used in a function that
  // returns a value; the start that follows then fails as well.
  static PluginConfig node_plugin(const std::string& id, const std::string& package, std::vector<std::string> args) {
    const auto entry = halvane::testing::mcp_server_entry(package);
    EXPECT_TRUE(std::filesystem::exists(entry)) << entry << " is missing: run testing/mcp/servers_setup";
    PluginConfig config;
    config.id = id;
    config.name = package;
    config.command = "node";
    config.args = {entry.string()};
    for (auto& a : args) config.args.push_back(std::move(a));
    return config;
  }

  McpServerPtr start(const PluginConfig& config) {
    // Capturing by reference works because block_on does not return before the coroutine has
    // finished.
    return rt->block_on([&]() -> asio::awaitable<McpServerPtr> { co_return co_await McpServer::start(config); });
  }
  ToolResult call(const McpServerPtr& server, const std::string& name, json args) {
    return rt->block_on([&]() -> asio::awaitable<ToolResult> { co_return co_await server->call(name, args); });
  }
  json request(const McpServerPtr& server, const std::string& method, json params) {
    return rt->block_on([&]() -> asio::awaitable<json> { co_return co_await server->request(method, params); });
  }

  static runtime::Runtime* rt;
};

runtime::Runtime* RealMcpServers::rt = nullptr;

// True when the tool is listed and its schema no longer holds the server's own name. A tool listed
// with that key still in place counts as not offered.
bool offers(const std::vector<ToolSpec>& specs, const std::string& name) {
  for (const auto& s : specs)
    if (s.name == name) return !s.input_schema.contains("x-mcp-name");
  return false;
}

TEST_F(RealMcpServers, EverythingServerListsAndAnswersTextImageAndResourceContent) {
  // The id "everything" becomes the prefix "everything__" of the names below.
  auto server = start(node_plugin("everything", "server-everything", {"stdio"}));
  ASSERT_TRUE(server->is_running());
  const auto specs = server->tools();
  for (const char* name : {"everything__echo", "everything__getTinyImage", "everything__getResourceReference"})
    EXPECT_TRUE(offers(specs, name)) << name;

  EXPECT_EQ(call(server, "everything__echo", {{"message", "hello"}}), ToolResult::ok("Echo: hello"));
  // The image arrives between two text parts. It is replaced by a placeholder line, and the parts
  // are joined by line feeds.
  EXPECT_EQ(call(server, "everything__getTinyImage", json::object()),
            ToolResult::ok("This is a tiny image:\n[image content omitted]\nThe image above is the MCP tiny image."));
  EXPECT_EQ(call(server, "everything__getResourceReference", {{"resourceId", 1}}),
            ToolResult::ok("Returning resource reference for Resource 1:\n"
                           "Resource 1: This is a plaintext resource\n"
                           "You can access this resource using the URI: test://static/resource/1"));
  // Resource 2 holds binary data and so has no text to show; it reaches the model as JSON with its
  // "blob" member.
  const auto blob = call(server, "everything__getResourceReference", {{"resourceId", 2}});
  EXPECT_NE(blob.text.find(R"({"blob":")"), std::string::npos) << blob.text;

  // The server pages its resources ten at a time.
  std::size_t resources = 0, pages = 0;
  // The first request carries no cursor. After that each page's "nextCursor" is sent back until a
  // page comes without one; counting pages as well as resources shows that the cursor was really
  // followed.
  json params = json::object();
  for (;;) {
    const json page = request(server, "resources/list", params);
    resources += page["resources"].size();
    ++pages;
    if (!page.contains("nextCursor")) break;
    params = json{{"cursor", page["nextCursor"]}};
  }
  EXPECT_EQ(resources, 100u);
  EXPECT_EQ(pages, 10u);

  // 999 is above the server's own bound of 100.
  const auto failed = call(server, "everything__getResourceReference", {{"resourceId", 999}});
  EXPECT_TRUE(failed.is_error);
  // An argument the server refuses comes back as its error answer.
  EXPECT_EQ(failed.text.rfind("tools/call: ", 0), 0u) << failed.text;
  EXPECT_NE(failed.text.find("Number must be less than or equal to 100"), std::string::npos) << failed.text;
}

TEST_F(RealMcpServers, FilesystemServerReadsInsideAndFlagsErrorsOutside) {
  // Declared before the server, so the folder outlives the process that serves it.
  halvane::testing::TempDir dir;
  dir.write("notes.txt", "hello from the plugin");
  auto server = start(node_plugin("fs", "server-filesystem", {dir.path().string()}));
  EXPECT_TRUE(offers(server->tools(), "fs__read_text_file"));
  const auto inside = call(server, "fs__read_text_file", {{"path", (dir / "notes.txt").string()}});
  EXPECT_EQ(inside, ToolResult::ok("hello from the plugin"));
  // This refusal is an ordinary result flagged as an error, so its text lacks the "tools/call: "
  // that a protocol error gets.
  const auto outside = call(server, "fs__read_text_file", {{"path", "/etc/hostname"}});
  EXPECT_TRUE(outside.is_error);
  EXPECT_EQ(outside.text.rfind("Error: Access denied", 0), 0u) << outside.text;
}

TEST_F(RealMcpServers, AServerThatExitsAtStartFailsWithItsOwnWords) {
  // error_text joins the nested errors: first the stderr tail, then ": " and what the handshake
  // reported. The checks below look at the two ends of that text.
  std::string text;
  try {
    start(node_plugin("fs", "server-filesystem", {"/nonexistent/halvane-folder"}));
  } catch (const std::exception& e) {
    text = error_text(e);
  }
  EXPECT_EQ(text.rfind("Plugin output: Error accessing directory /nonexistent/halvane-folder", 0), 0u) << text;
  // The exit races the first request: it is seen either as the end of the
  // output or as the closed pipe.
  const bool exited = text.ends_with(": initialize: the plugin process exited");
  const bool closed = text.ends_with(": Broken pipe (os error 32)");
  EXPECT_TRUE(exited || closed) << text;
}

}  // namespace
}  // namespace halvane::tools
