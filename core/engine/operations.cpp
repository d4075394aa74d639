// Chats, agents, workspace files and routines as the shell asks
// for them. Each store batch holds the store lock for its own calls only.
#include "engine/operations.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "engine/inner.hpp"
#include "tools/confine.hpp"
#include "engine/routine_records.hpp"
#include "runtime/runtime.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"
#include "util/text.hpp"

namespace halvane::engine::ops {

namespace fs = std::filesystem;

namespace {

bool blank(std::string_view text) { return text::blank(text); }

}  // namespace

// --- chats -------------------------------------------------------------------

asio::awaitable<std::string> new_chat(Engine engine, std::optional<std::string> agent_id) {
  std::string id = new_id('c', engine.clock());
  std::string agent = agent_id.value_or("default");
  auto store = co_await engine.inner().store.lock();
  if (!store->agent(agent)) throw Error("unknown agent " + agent);
  store->create_chat(id, "New task", agent);
  co_return id;
}

asio::awaitable<std::vector<store::ChatSummary>> chats(Engine engine) {
  auto store = co_await engine.inner().store.lock();
  co_return store->chats();
}

asio::awaitable<std::vector<store::StoredMessage>> messages(Engine engine, std::string chat_id) {
  auto store = co_await engine.inner().store.lock();
  co_return store->messages(chat_id);
}

asio::awaitable<std::vector<store::Chunk>> chunks(Engine engine, std::string chat_id) {
  auto store = co_await engine.inner().store.lock();
  co_return store->chunks(chat_id);
}

asio::awaitable<void> rename_chat(Engine engine, std::string chat_id, std::string title) {
  auto store = co_await engine.inner().store.lock();
  store->rename_chat(chat_id, title);
}

asio::awaitable<void> delete_chat(Engine engine, std::string chat_id) {
  auto store = co_await engine.inner().store.lock();
  store->delete_chat(chat_id);
}

asio::awaitable<void> set_chat_approval_mode(Engine engine, std::string chat_id,
                                             std::optional<types::ApprovalMode> mode) {
  auto store = co_await engine.inner().store.lock();
  store->set_chat_approval_mode(chat_id, mode);
}

asio::awaitable<types::RouteDecision> preview_route(Engine engine, std::string text) {
  types::ChatRequest request;
  types::ChatMessage message;
  message.role = types::Role::user;
  message.content = std::move(text);
  request.messages.push_back(std::move(message));
  std::shared_ptr<const router::Router> router = engine.router();
  types::Settings settings = co_await engine.settings();
  std::shared_ptr<const router::ModelTable> table = co_await engine.routable_table(std::nullopt);
  co_return co_await router->route(request, *table, settings);
}

// --- agents and workspace files ---------------------------------------------

asio::awaitable<std::vector<types::Agent>> agents(Engine engine) {
  auto store = co_await engine.inner().store.lock();
  co_return store->agents();
}

asio::awaitable<types::Agent> save_agent(Engine engine, types::Agent agent) {
  if (blank(agent.name)) throw Error("an agent needs a name");
  auto store = co_await engine.inner().store.lock();
  if (!agent.id.empty()) {
    if (std::optional<types::Agent> stored = store->agent(agent.id)) agent.created_at = stored->created_at;
  } else {
    agent.id = new_id('a', engine.clock());
    agent.created_at = static_cast<std::int64_t>(now_nanos(engine.clock()) / 1000000);
  }
  if (blank(agent.workspace))
    agent.workspace = (engine.workspaces_root() / slug(agent.name, agent.id)).string();
  std::vector<std::string> tools;
  for (auto& t : agent.tools)
    if (tools.empty() || tools.back() != t) tools.push_back(std::move(t));
  agent.tools = std::move(tools);
  store->put_agent(agent);
  co_return agent;
}

asio::awaitable<void> delete_agent(Engine engine, std::string id) {
  auto store = co_await engine.inner().store.lock();
  store->delete_agent(id);
}

asio::awaitable<fs::path> workspace_path(Engine engine, std::string agent_id, std::string path) {
  std::optional<types::Agent> agent;
  {
    auto store = co_await engine.inner().store.lock();
    agent = store->agent(agent_id);
  }
  if (!agent) throw Error("unknown agent");
  fs::path folder = engine.workspace_of(*agent);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    try {
      throw std::system_error(ec);
    } catch (...) {
      rethrow_with_context("creating workspace " + folder.string());
    }
  }
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) canonical = folder;
  tools::confine::Root root(canonical, folder);
  co_return tools::confine::resolve(root, path);
}

nlohmann::ordered_json WorkspaceFile::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["name"] = name;
  o["data"] = base64::encode(bytes);
  return o;
}

asio::awaitable<WorkspaceFile> workspace_file(Engine engine, std::string agent_id, std::string path) {
  fs::path resolved = co_await workspace_path(engine, agent_id, path);
  WorkspaceFile file;
  std::string last = resolved.filename().string();
  file.name = last.empty() ? "file" : utf8::repair(last);
  auto read = [&] {
    try {
      std::error_code ec;
      if (fs::is_directory(resolved, ec)) throw std::system_error(EISDIR, std::generic_category());
      std::uintmax_t size = fs::file_size(resolved, ec);
      if (ec) throw std::system_error(ec);
      if (size > workspace_file_limit)
        throw Error("the file is larger than " + std::to_string(workspace_file_limit >> 20) + " MB");
      std::ifstream in(resolved, std::ios::binary);
      if (!in) throw std::system_error(errno, std::generic_category());
      file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) throw std::system_error(errno, std::generic_category());
    } catch (...) {
      rethrow_with_context("reading " + path);
    }
  };
  co_await runtime::blocking(std::move(read));
  co_return file;
}

// --- routines ------------------------------------------------------------------

asio::awaitable<std::vector<types::Routine>> routines(Engine engine, std::optional<std::string> agent_id) {
  std::vector<types::Routine> list;
  {
    auto store = co_await engine.inner().store.lock();
    list = store->routines(agent_id);
  }
  halvane::routines::fill_next_runs(list);
  co_return list;
}

asio::awaitable<types::Routine> save_routine(Engine engine, types::Routine routine) {
  auto store = co_await engine.inner().store.lock();
  co_return halvane::routines::save(*store, std::move(routine), engine.clock());
}

asio::awaitable<void> delete_routine(Engine engine, std::string id) {
  auto store = co_await engine.inner().store.lock();
  store->delete_routine(id);
}

asio::awaitable<std::string> routine_chat(Engine engine, types::Routine routine) {
  co_return co_await engine.routine_chat(std::move(routine));
}

}  // namespace halvane::engine::ops
