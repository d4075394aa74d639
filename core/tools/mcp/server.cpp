/*
 * Starts a plugin process, performs the MCP handshake and then forwards tool calls to it. start
 * owns the sequence: transport, handshake, specs built from the listed tools; a failure in the
 * handshake kills the process and adds its stderr tail to the error. The specs are filled before
 * the server is handed out and not changed afterwards, so calls can look names up without a lock.
 * They keep the server's own tool names in their schemas: tools() strips them from its copy, while
 * call() uses them to translate back.
 */
#include "tools/mcp/server.hpp"

#include <chrono>
#include <exception>

#include <asio/this_coro.hpp>

#include "runtime/timeout.hpp"
#include "tools/mcp/names.hpp"

namespace halvane::tools {

using nlohmann::json;

namespace {

// Once the process has been killed its standard error ends at once, unless
// something it started elsewhere still holds it.
constexpr std::chrono::milliseconds stderr_grace{2000};

// The whole handshake has its own limit; its requests get a longer one of
// their own, so that the handshake's is the one that ends a silent plugin.
asio::awaitable<std::vector<json>> list_tools(McpServer& server, std::chrono::seconds limit) {
  // Collects the tools of all pages in order. A page that is not an object ends the listing with
  // what came so far, and an empty string is still a cursor and is followed. A server that keeps
  // sending cursors is stopped by the handshake's limit.
  std::vector<json> listed;
  json params = json::object();
  for (;;) {
    json page = co_await server.request("tools/list", std::move(params), limit);
    if (!page.is_object()) break;
    if (const auto tools = page.find("tools"); tools != page.end() && tools->is_array())
      for (auto& tool : *tools) listed.push_back(std::move(tool));
    const auto cursor = page.find("nextCursor");
    if (cursor == page.end() || !cursor->is_string()) break;
    params = json::object();
    params["cursor"] = *cursor;
  }
  co_return listed;
}

// The order is fixed by the protocol: "initialize" must be answered before the notification goes
// out, and tools are listed after that. The answer's content is not looked at; an error answer
// ends the handshake by throwing.
asio::awaitable<std::vector<json>> handshake(McpServer& server, std::chrono::seconds limit) {
  json init = json::object();
  init["capabilities"] = json::object();
  init["clientInfo"] = json{{"name", "halvane"}, {"version", McpServer::client_version}};
  init["protocolVersion"] = McpServer::protocol_version;
  co_await server.request("initialize", std::move(init), limit);
  co_await server.notify("notifications/initialized");
  co_return co_await list_tools(server, limit);
}

}  // namespace

McpServer::McpServer(std::string prefix, std::shared_ptr<mcp::Transport> transport)
    : prefix_(std::move(prefix)), transport_(std::move(transport)) {}

asio::awaitable<std::shared_ptr<McpServer>> McpServer::start(PluginConfig config, mcp::Limits limits) {
  auto executor = co_await asio::this_coro::executor;
  // This handle is kept apart from the server's, so that the process can still be killed and its
  // tail read after the server object is dropped.
  auto transport = mcp::Transport::start(executor, config, limits);
  auto server = std::make_shared<McpServer>(mcp::tool_prefix(config.id), transport);

  // The failure is carried out of the handlers because co_await is not allowed inside a catch
  // block, and the clean-up has to wait for stderr.
  std::exception_ptr failure;
  bool timed_out = false;
  try {
    // With a handshake limit of 60 s, a single request gets 120 s, so the outer limit is reached
    // first.
    auto listed = co_await runtime::with_timeout(limits.handshake, handshake(*server, 2 * limits.handshake));
    server->specs_ = mcp::build_specs(server->prefix_, listed);
    co_return server;
  } catch (const runtime::TimeoutError&) {
    timed_out = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Stop the process first so its last words reach the tail.
  server.reset();
  transport->kill();
  co_await transport->stderr_finished(stderr_grace);
  const std::string tail = transport->stderr_tail();
  if (timed_out)
    throw Error("the plugin didn't answer within " + std::to_string(limits.handshake.count()) + "s. " + tail);
  // Without a tail the handshake's error stands alone rather than behind ": ".
  if (tail.empty()) std::rethrow_exception(failure);
  // Rethrowing makes the handshake's error the current one, which throw_with_nested then attaches
  // to the tail. error_text prints the pair as "tail: cause".
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    std::throw_with_nested(Error(tail));
  }
}

asio::awaitable<json> McpServer::request(std::string method, json params, std::optional<std::chrono::seconds> limit) {
  // The copy in the coroutine's frame keeps the transport alive if the server is dropped while the
  // request waits.
  auto transport = transport_;
  co_return co_await transport->request(std::move(method), std::move(params), limit);
}

asio::awaitable<void> McpServer::notify(std::string method) {
  auto transport = transport_;
  co_await transport->notify(std::move(method));
}

bool McpServer::is_running() { return transport_->is_running(); }

bool McpServer::is_answering() { return transport_->is_answering(); }

std::vector<ToolSpec> McpServer::tools() {
  // Works on a copy: call() still needs the own names in specs_.
  std::vector<ToolSpec> out = specs_;
  for (auto& spec : out)
    if (spec.input_schema.is_object()) spec.input_schema.erase(std::string(mcp::name_key));
  return out;
}

asio::awaitable<ToolResult> McpServer::call(std::string name, json args) {
  const ToolSpec* spec = nullptr;
  for (const auto& s : specs_)
    if (s.name == name) {
      spec = &s;
      break;
    }
  if (!spec) co_return ToolResult::error("unknown tool " + name);
  // The offered name serves as a fallback when the schema carries no own name. It is copied out
  // here, before the request suspends.
  std::string own = name;
  if (spec->input_schema.is_object())
    if (const auto found = spec->input_schema.find(std::string(mcp::name_key));
        found != spec->input_schema.end() && found->is_string())
      own = found->get<std::string>();

  json params = json::object();
  params["arguments"] = std::move(args);
  params["name"] = std::move(own);
  json result;
  std::string failure;
  try {
    result = co_await request("tools/call", std::move(params));
  } catch (const std::system_error&) {
    throw;  // the turn is being cancelled
  } catch (const std::exception& e) {
    failure = error_text(e);
  }
  if (!failure.empty()) co_return ToolResult::error(std::move(failure));
  co_return mcp::result_text(result);
}

}  // namespace halvane::tools
