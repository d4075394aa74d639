// Chats, agents, workspace files and routines as the shell asks
// for them. Each store batch holds the store lock for its own calls only.
#include "engine/operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "engine/inner.hpp"
#include "tools/confine.hpp"
#include "engine/routine_records.hpp"
#include "runtime/os_error.hpp"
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
  // The id is made before the lock is taken. Without an agent id the chat goes to "default", which
  // must exist in the store just as a named agent must.
  std::string id = new_id('c', engine.clock());
  std::string agent = agent_id.value_or("default");
  auto store = co_await engine.inner().store.lock();
  // Looked up under the same lock as the insert, so no other holder of the store lock can remove
  // the agent between the two calls.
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

// Builds a request whose only message is the text and asks the router for its decision. No chat is
// read or stored here, so earlier messages play no part in the result.
asio::awaitable<types::RouteDecision> preview_route(Engine engine, std::string text) {
  types::ChatRequest request;
  types::ChatMessage message;
  message.role = types::Role::user;
  message.content = std::move(text);
  request.messages.push_back(std::move(message));
  // Holding the pointers to the router and the table here keeps both alive while the awaits below
  // are suspended, even if the engine has moved on to new ones.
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

// An empty id means a new agent, any other id a save under that id. The returned record carries
// the fields filled in here, so the caller should go on with it and not with what it passed in.
asio::awaitable<types::Agent> save_agent(Engine engine, types::Agent agent) {
  if (blank(agent.name)) throw Error("an agent needs a name");
  auto store = co_await engine.inner().store.lock();
  if (!agent.id.empty()) {
    // The stored creation time wins over the caller's. When the store doesn't know the id, the
    // agent is still saved under it, with the time the caller gave.
    if (std::optional<types::Agent> stored = store->agent(agent.id)) agent.created_at = stored->created_at;
  } else {
    agent.id = new_id('a', engine.clock());
    agent.created_at = static_cast<std::int64_t>(now_nanos(engine.clock()) / 1000000);
  }
  // Must come after the id is settled, because slug() takes the id as well as the name.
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

namespace {

// A resolved path and the open root it was resolved beneath, which is also
// the root every use of the path opens it from.
struct WorkspaceTarget {
  tools::confine::Root root;
  fs::path path;
};

// Finds the agent, makes sure its workspace folder exists and resolves the caller's path beneath
// it. The file operations below all start here, so even a request for a file that isn't there can
// leave a new folder on disk.
asio::awaitable<WorkspaceTarget> workspace_target(Engine engine, std::string agent_id, std::string path) {
  std::optional<types::Agent> agent;
  {
    // The lock ends with this block; the disk work below runs without keeping others from the
    // store.
    auto store = co_await engine.inner().store.lock();
    agent = store->agent(agent_id);
  }
  if (!agent) throw Error("unknown agent");
  fs::path folder = engine.workspace_of(*agent);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    try {
      // Thrown only to be caught at once: rethrow_with_context works on the exception being
      // handled, and create_directories gave an error code instead of one.
      throw std::system_error(ec);
    } catch (...) {
      rethrow_with_context("creating workspace " + folder.string());
    }
  }
  // The root is given both spellings of the folder, the one with links resolved and the configured
  // one. If canonical() fails, the configured one serves as both.
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) canonical = folder;
  tools::confine::Root root(canonical, folder);
  fs::path resolved = tools::confine::resolve(root, path);
  co_return WorkspaceTarget{std::move(root), std::move(resolved)};
}

[[noreturn]] void fail_os(int error) { runtime::throw_os_error(error); }

// The whole of a regular file read from its descriptor, refused above the
// limit (also when it grows past it while being read).
std::string read_limited(int fd) {
  struct stat st {};
  // Asking the descriptor and not the path means the type and size belong to the very file that
  // read() will deliver.
  if (::fstat(fd, &st) != 0) fail_os(errno);
  // A directory gets the system's own error; other things that aren't regular files, such as pipes
  // and devices, get the plain text below.
  if (S_ISDIR(st.st_mode)) fail_os(EISDIR);
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
  const std::string too_large = "the file is larger than " + std::to_string(workspace_file_limit >> 20) + " MB";
  // Tested before reserve(), so a file already over the limit costs no allocation of its size.
  if (static_cast<std::uintmax_t>(st.st_size) > workspace_file_limit) throw Error(too_large);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any byte was read, so trying again loses nothing.
      if (errno == EINTR) continue;
      fail_os(errno);
    }
    if (n == 0) break;
    // st_size was only a snapshot. The sum is tested before the append, so the string never passes
    // the limit: a file of exactly 268435456 bytes is returned, one byte more throws.
    if (bytes.size() + static_cast<std::size_t>(n) > workspace_file_limit) throw Error(too_large);
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

asio::awaitable<fs::path> workspace_path(Engine engine, std::string agent_id, std::string path) {
  WorkspaceTarget target = co_await workspace_target(std::move(engine), std::move(agent_id), std::move(path));
  co_return std::move(target.path);
}

asio::awaitable<fs::path> workspace_path_to_open(Engine engine, std::string agent_id, std::string path) {
  WorkspaceTarget target = co_await workspace_target(std::move(engine), std::move(agent_id), std::move(path));
  // The lambda borrows target, so target may be moved from only once the awaited call that runs it
  // has returned.
  auto check = [&] {
    // The name resolved without links must lead, without following one, to
    // the object the kernel then names by that same path; a folder or file
    // exchanged for a link, or moved, in between fails here.
    tools::Fd fd;
    try {
      // O_PATH gives a descriptor that names the object without opening its contents, so the check
      // needs no read permission on the file.
      fd = tools::confine::open(target.root, target.path, O_PATH);
    } catch (const std::exception&) {
      throw Error(target.path.string() + " doesn't exist");
    }
    std::error_code ec;
    fs::path named = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
    if (ec || named != target.path) throw Error(target.path.string() + " doesn't exist");
  };
  co_await runtime::blocking(std::move(check));
  co_return std::move(target.path);
}

nlohmann::ordered_json WorkspaceFile::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["name"] = name;
  o["data"] = base64::encode(bytes);
  return o;
}

asio::awaitable<WorkspaceFile> workspace_file(Engine engine, std::string agent_id, std::string path) {
  // The path is copied here, not moved, because the error text further down still needs it.
  WorkspaceTarget target = co_await workspace_target(std::move(engine), std::move(agent_id), path);
  WorkspaceFile file;
  std::string last = target.path.filename().string();
  // A file name may hold any bytes, while the name ends up in JSON, which has to be valid UTF-8. A
  // path with no last part gets the name "file".
  file.name = last.empty() ? "file" : utf8::repair(last);
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; read_limited then refuses
  // the pipe by its type.
  auto read = [&] {
    try {
      // Opened beneath the workspace's own descriptor, never through a
      // link, and read from that descriptor: what was checked is what is read.
      tools::Fd fd = tools::confine::open(target.root, target.path, O_RDONLY | O_NONBLOCK);
      file.bytes = read_limited(fd.get());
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
  // Works on the local copy after the lock is released, so the next run times go to the caller and
  // aren't written to the store here.
  halvane::routines::fill_next_runs(list);
  co_return list;
}

asio::awaitable<types::Routine> save_routine(Engine engine, types::Routine routine) {
  auto store = co_await engine.inner().store.lock();
  // The store is passed by reference while the lock is held, so whatever calls the save makes on
  // it form one batch.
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
