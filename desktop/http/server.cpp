#include "desktop/http/server.hpp"

#include <sodium.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "desktop/http/event_pipe.hpp"
#include "desktop/http/guarded_server.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/streams.hpp"
#include "runtime/task.hpp"
#include "util/base64.hpp"
#include "util/random.hpp"

namespace halvane::http {

namespace {

using nlohmann::json;

// Outside input: nesting deeper than this is refused before it is built.
constexpr int max_depth = 128;
// Nor more values than this: a parsed value costs many times the bytes of
// "0," in memory, and no request of the UI holds more than a few thousand.
// With the payload limit this bounds what one body can cost.
constexpr std::size_t max_values = 1u << 18;

json parse_body(const std::string& body) {
  if (body.empty()) return json::object();
  std::size_t values = 0;
  return json::parse(body, [&values](int depth, json::parse_event_t event, json&) {
    if (depth > max_depth) throw std::runtime_error("the request body nests too deeply");
    if (event != json::parse_event_t::key && event != json::parse_event_t::object_end &&
        event != json::parse_event_t::array_end && ++values > max_values)
      throw std::runtime_error("the request body holds more than " + std::to_string(max_values) + " values");
    return true;
  });
}

void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& value) {
  res.status = status;
  res.set_content(value.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& text) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["error"] = text;
  send_json(res, status, o);
}

// A request as a route reads it: the id from its path, decoded, beside the
// request itself.
struct Incoming {
  const httplib::Request& req;
  std::string id;
};

// How a route turns a request into a call, and the call's answer into a
// response.
struct Route {
  const char* method;
  // Matched against the path as sent, so an id holding an encoded "/" stays
  // one segment.
  const char* pattern;
  std::string command;
  // Builds the arguments from the path's id and the parsed body.
  std::function<json(const Incoming&, const json& body)> args;
  // The key under which the result is wrapped ({"id": ...}), if any.
  const char* wrap = nullptr;
  enum class Kind { json, stream, file } kind = Kind::json;
};

json param(const Incoming& in) { return in.id; }

// The value of `key` in an object body, missing when it is not there.
void copy(json& args, const char* to, const json& body, const char* from) {
  if (body.is_object() && body.contains(from)) args[to] = body[from];
}

std::vector<Route> routes() {
  using K = Route::Kind;
  auto none = [](const Incoming&, const json&) { return json::object(); };
  auto whole = [](const char* key) {
    return [key](const Incoming&, const json& body) { return json{{key, body}}; };
  };
  auto id_at = [](const char* key) {
    return [key](const Incoming& in, const json&) { return json{{key, param(in)}}; };
  };
  return {
      {"GET", "/api/meta", "meta", none},
      {"GET", "/api/connections", "connections", none},
      {"POST", "/api/providers", "add_provider", whole("cfg")},
      {"DELETE", "/api/providers/([^/]+)", "remove_provider", id_at("id")},
      {"POST", "/api/rescan", "rescan", none},
      {"GET", "/api/settings", "get_settings", none},
      {"PUT", "/api/settings", "update_settings", whole("settings")},
      {"GET", "/api/agents", "agents", none},
      {"POST", "/api/agents", "save_agent", whole("agent")},
      {"DELETE", "/api/agents/([^/]+)", "delete_agent", id_at("id")},
      {"GET", "/api/agents/([^/]+)/file", "workspace_file",
       [](const Incoming& in, const json&) {
         json a{{"agentId", param(in)}};
         if (in.req.has_param("path")) a["path"] = in.req.get_param_value("path");
         return a;
       },
       nullptr, K::file},
      {"GET", "/api/chats", "chats", none},
      {"POST", "/api/chats", "new_chat",
       [](const Incoming&, const json& body) {
         json a = json::object();
         copy(a, "agentId", body, "agent_id");
         return a;
       },
       "id"},
      {"PATCH", "/api/chats/([^/]+)", "rename_chat",
       [](const Incoming& in, const json& body) {
         json a{{"chatId", param(in)}};
         copy(a, "title", body, "title");
         return a;
       }},
      {"DELETE", "/api/chats/([^/]+)", "delete_chat", id_at("chatId")},
      {"GET", "/api/chats/([^/]+)/messages", "messages", id_at("chatId")},
      {"GET", "/api/chats/([^/]+)/chunks", "chunks", id_at("chatId")},
      {"PUT", "/api/chats/([^/]+)/approval", "set_chat_approval",
       [](const Incoming& in, const json& body) {
         json a{{"chatId", param(in)}};
         copy(a, "mode", body, "mode");
         return a;
       }},
      {"POST", "/api/route-preview", "preview_route",
       [](const Incoming&, const json& body) {
         json a = json::object();
         copy(a, "text", body, "text");
         return a;
       }},
      {"POST", "/api/chats/([^/]+)/send", "send",
       [](const Incoming& in, const json& body) {
         json a{{"chatId", param(in)}};
         for (const char* k : {"content", "images", "files", "pinned"}) copy(a, k, body, k);
         return a;
       },
       nullptr, K::stream},
      {"POST", "/api/chats/([^/]+)/rerun", "rerun",
       [](const Incoming& in, const json& body) {
         json a{{"chatId", param(in)}};
         copy(a, "model", body, "model");
         return a;
       },
       nullptr, K::stream},
      {"POST", "/api/approvals/([^/]+)", "approve",
       [](const Incoming& in, const json& body) {
         json a{{"callId", param(in)}};
         copy(a, "decision", body, "decision");
         return a;
       }},
      {"GET", "/api/routines", "routines",
       [](const Incoming& in, const json&) {
         json a{{"agentId", nullptr}};
         if (in.req.has_param("agent")) a["agentId"] = in.req.get_param_value("agent");
         return a;
       }},
      {"POST", "/api/routines", "save_routine", whole("routine")},
      {"DELETE", "/api/routines/([^/]+)", "delete_routine", id_at("id")},
      {"POST", "/api/routines/([^/]+)/run", "run_routine", id_at("id"), "chat_id"},
      {"GET", "/api/plugins", "plugins", none},
      {"POST", "/api/plugins", "save_plugin", whole("plugin")},
      {"DELETE", "/api/plugins/([^/]+)", "delete_plugin", id_at("id")},
      {"POST", "/api/plugins/([^/]+)/test", "test_plugin", id_at("id")},
      {"PUT", "/api/search-key", "set_search_key",
       [](const Incoming&, const json& body) {
         json a = json::object();
         copy(a, "provider", body, "provider");
         copy(a, "key", body, "key");
         return a;
       }},
      {"GET", "/api/orvix/account", "orvix_account", none},
      {"POST", "/api/orvix/login", "orvix_login", none, "url"},
      {"DELETE", "/api/orvix/login", "orvix_login_cancel", none},
      {"POST", "/api/orvix/logout", "orvix_logout", none},
      {"PUT", "/api/orvix/workspace", "orvix_select_workspace",
       [](const Incoming&, const json& body) {
         json a = json::object();
         copy(a, "workspaceId", body, "workspace_id");
         return a;
       }},
      {"GET", "/api/orvix/deployments", "orvix_deployments", none},
      {"POST", "/api/orvix/deployments/([^/]+)/link", "orvix_link_deployment",
       [](const Incoming& in, const json& body) {
         json a{{"deploymentId", param(in)}};
         copy(a, "apiKey", body, "api_key");
         return a;
       }},
  };
}

}  // namespace

std::string random_token() { return random_hex(32); }

struct Server::Impl {
  std::shared_ptr<shell::AppState> state;
  ServerOptions options;
  std::unique_ptr<GuardedServer> server;
  std::uint16_t port = 0;
  std::thread thread;
  std::atomic<std::uint32_t> next_stream{1};
  struct Matcher {
    const Route* route;
    std::regex pattern;
  };
  std::vector<Matcher> matchers;
  // The listening socket, once bound.
  int listener = -1;

  shell::Answer call(std::string name, json args, std::shared_ptr<EventPipe> pipe = nullptr) {
    shell::Call c;
    c.name = std::move(name);
    c.args = std::move(args);
    if (pipe)
      c.channel = [pipe](const json&) -> std::optional<shell::EventChannel> { return EventPipe::channel(pipe); };
    auto s = state;
    auto body = [s, c = std::move(c)]() mutable { return shell::invoke(s, std::move(c)); };
    return runtime::spawn(state->executor, std::move(body)).wait_blocking();
  }

  bool authorised(const httplib::Request& req) const {
    std::string header = req.get_header_value("Authorization");
    std::string expected = "Bearer " + options.token;
    return header.size() == expected.size() && sodium_memcmp(header.data(), expected.data(), header.size()) == 0;
  }

  bool own_host(const std::string& host) const {
    std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res) const {
    // Nothing is compressed: the server answers on loopback only, where
    // bytes cost nothing to move, and the library compresses every text,
    // script and JSON reply afresh with Brotli at its slowest quality
    // (0.9 s for the UI's script, on each page load). Dropping the request's
    // offer is the one switch it has; the request object itself is not const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (!own_host(req.get_header_value("Host"))) {
      send_error(res, 421, "this server answers only to its own address");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin")) {
      std::string origin = req.get_header_value("Origin");
      if (!(origin.starts_with("http://") && own_host(origin.substr(7)))) {
        send_error(res, 403, "requests from other origins are refused");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.path.starts_with("/api/") && !authorised(req)) {
      res.set_header("WWW-Authenticate", "Bearer");
      send_error(res, 401, "a bearer token is required");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // The route of the method whose pattern matches the path as sent (before
  // httplib's decoding), and the decoded id it captured.
  void dispatch(const httplib::Request& req, httplib::Response& res) {
    std::string raw = req.target.substr(0, req.target.find('?'));
    for (const Matcher& m : matchers) {
      std::smatch match;
      if (req.method != m.route->method || !std::regex_match(raw, match, m.pattern)) continue;
      std::string id = match.size() > 1 ? httplib::detail::decode_url(match[1].str(), false) : std::string();
      return answer(*m.route, Incoming{req, std::move(id)}, res);
    }
    send_error(res, 404, "no such route: " + req.method + " " + req.path);
  }

  void answer(const Route& route, const Incoming& in, httplib::Response& res) {
    const httplib::Request& req = in.req;
    json body;
    try {
      body = parse_body(req.body);
    } catch (const std::exception& e) {
      send_error(res, 400, e.what());
      return;
    }
    json args = route.args(in, body);
    if (route.kind == Route::Kind::stream) return stream(route, std::move(args), res);
    shell::Answer a = call(route.command, std::move(args));
    if (!a.ok) return send_error(res, a.argument_error ? 400 : 500, a.error);
    if (route.kind == Route::Kind::file) {
      res.status = 200;
      res.set_content(base64::decode(a.value["data"].get<std::string>()), "application/octet-stream");
      return;
    }
    if (route.wrap) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o[route.wrap] = std::move(a.value);
      return send_json(res, 200, o);
    }
    if (a.value.is_null()) {
      res.status = 204;
      return;
    }
    send_json(res, 200, a.value);
  }

  void stream(const Route& route, json args, httplib::Response& res) {
    std::uint32_t id = next_stream.fetch_add(1);
    args["streamId"] = id;
    args["onEvent"] = "http";
    auto pipe = std::make_shared<EventPipe>();
    shell::Answer a = call(route.command, std::move(args), pipe);
    if (!a.ok) return send_error(res, a.argument_error ? 400 : 500, a.error);
    auto state_ = state;
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [pipe](std::size_t, httplib::DataSink& sink) {
          bool ended = false;
          std::vector<std::string> lines = pipe->take(std::chrono::milliseconds(100), ended);
          if (ended) {
            sink.done();
            return true;
          }
          // While idle, a comment line: the reader skips it, and writing it
          // is how a client that hung up is noticed.
          if (lines.empty()) lines.emplace_back(":\n");
          // What is ready goes out as one chunk: one write instead of one per event.
          std::string chunk;
          for (const auto& line : lines) chunk += line;
          return sink.write(chunk.data(), chunk.size());
        },
        [pipe, state_, id](bool success) {
          if (success) return;
          // The client stopped reading: that is the stop of an HTTP stream.
          pipe->mark_gone();
          shell::cancel_stream(*state_, id);
        });
  }

  void install() {
    server = std::make_unique<GuardedServer>(options.limits, [this](std::string_view authorization) {
      std::string expected = "Bearer " + options.token;
      return authorization.size() == expected.size() &&
             sodium_memcmp(authorization.data(), expected.data(), expected.size()) == 0;
    });
    // Only the listening socket passes through here; its options stay the
    // library's own.
    // TODO(reuseport): the library's own set SO_REUSEPORT, so another
    // process of the same user could bind this port beside us and take
    // some of the connections; the bearer token still guards every route.
    // Left as it is until the listener's options are reviewed as a whole.
    server->set_socket_options([this](int sock) {
      httplib::default_socket_options(sock);
      listener = sock;
    });
    server->set_payload_max_length(payload_limit);
    server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return check(req, res); });
    static const std::vector<Route> table = routes();
    for (const Route& route : table) matchers.push_back(Matcher{&route, std::regex(route.pattern)});
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server->Get("/api/.*", handler);
    server->Post("/api/.*", handler);
    server->Put("/api/.*", handler);
    server->Patch("/api/.*", handler);
    server->Delete("/api/.*", handler);
    if (options.web_root && !server->set_mount_point("/", options.web_root->string()))
      throw Error("no web UI folder at " + options.web_root->string());
    server->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      if (res.status == 404 && req.path.starts_with("/api/") && res.body.empty())
        send_error(res, 404, "no such route: " + req.method + " " + req.path);
    });
  }
};

Server::Server(std::shared_ptr<shell::AppState> state, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->state = std::move(state);
  impl_->options = std::move(options);
  if (impl_->options.token.empty()) impl_->options.token = random_token();
  impl_->install();
  int port = impl_->options.port ? (impl_->server->bind_to_port("127.0.0.1", impl_->options.port)
                                        ? impl_->options.port
                                        : -1)
                                  : impl_->server->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw Error("couldn't listen on 127.0.0.1:" + std::to_string(impl_->options.port));
  impl_->port = static_cast<std::uint16_t>(port);
  // The library listens with room for 5 connections not yet accepted. A
  // burst of clients (several chats streaming at once) overflows that: the
  // kernel drops their handshakes, retries them later and later, and a
  // request that then arrives after the server's wait for it has run out
  // loses its connection unanswered, reply and all. The kernel's own
  // limit instead.
  if (impl_->listener < 0 || ::listen(impl_->listener, SOMAXCONN) != 0)
    throw Error("couldn't listen on 127.0.0.1:" + std::to_string(impl_->port));
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }
const std::string& Server::token() const { return impl_->options.token; }
std::string Server::address() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void Server::start() {
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
}

void Server::run() { impl_->server->listen_after_bind(); }

void Server::stop() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace halvane::http
