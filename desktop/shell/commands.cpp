/*
 * Turns a named call into an engine operation and its result into an Answer. dispatch and invoke
 * both look the name up in one constant table; run then wraps the JSON arguments, awaits the
 * command's body and converts what it returns or throws. dispatch does this in a task of its own
 * and answers through call.reply, while invoke hands the Answer to the coroutine awaiting it.
 * Bodies read their arguments before they call the engine, so a malformed call changes nothing.
 * The two commands that run a turn answer as soon as the stream is spawned, and its events travel
 * through the call's channel.
 */
#include "desktop/shell/commands.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/shell/arguments.hpp"
#include "desktop/shell/streams.hpp"
#include "engine/operations.hpp"
#include "providers/orvix_account.hpp"
#include "providers/orvix_login.hpp"
#include "runtime/task.hpp"
#include "util/log.hpp"

namespace halvane::shell {

namespace {

namespace fs = std::filesystem;
namespace ops = engine::ops;
using Json = nlohmann::ordered_json;
using State = std::shared_ptr<AppState>;

// T needs a const to_json(). The value starts as an array, so an empty vector becomes [] and not
// null.
template <class T>
Json list_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(item.to_json());
  return out;
}

// What counts as a channel is up to the caller's call.channel, which gets the raw JSON, a null
// included. A call without that function, or a value it does not recognise, is an argument error.
EventChannel event_channel(const Call& call, const Arguments& args) {
  const nlohmann::json* value = args.find("onEvent");
  // find has just returned nullptr, so required throws here and the dereferences of value below
  // are not reached.
  if (!value) args.required("onEvent", &record::any);  // the missing-argument error
  std::optional<EventChannel> channel = call.channel ? call.channel(*value) : std::nullopt;
  if (!channel) args.fail("onEvent", "invalid type: " + record::unexpected(record::from_json(*value)) +
                                         ", expected an event channel");
  return std::move(*channel);
}

// Arguments::required hands its reader the node alone, so the element reader for record::list has
// to be bound in beforehand.
auto read_attachment = [](const record::Node& n) { return engine::Attachment::read(n); };
auto read_attachments = [](const record::Node& n) { return record::list(n, read_attachment); };

// A process without an opener fails in the same way as an opener that reports an error. The
// context goes in front of the reason: "couldn't open /w/a.txt: " gives "couldn't open /w/a.txt:
// no system opener in this process".
void open_or_fail(const AppState& state, const std::string& target, const std::string& context) {
  std::optional<std::string> error =
      state.opener ? state.opener(target) : std::optional<std::string>("no system opener in this process");
  if (error) throw Error(context + *error);
}

// --- chat streams ---------------------------------------------------------------

// The turns a stream runs, as coroutines of their own: the engine handle and
// the arguments live in the coroutine, as long as the turn.
asio::awaitable<void> send_turn(engine::Engine e, std::string chat, std::string content,
                                std::vector<std::string> images, std::vector<engine::Attachment> files,
                                std::optional<types::ModelRef> pinned, ops::EventSender events) {
  co_await e.send(std::move(chat), std::move(content), std::move(images), std::move(files), std::move(pinned),
                  std::move(events));
}

asio::awaitable<void> rerun_turn(engine::Engine e, std::string chat, types::ModelRef model, ops::EventSender events) {
  co_await e.rerun(std::move(chat), std::move(model), std::move(events));
}

// The null answer says only that the stream was started; what becomes of the turn is not known
// yet. All arguments, the channel among them, are read before spawn_stream, so a bad one is
// reported as the answer and leaves no stream behind.
asio::awaitable<Json> cmd_send(State s, const Call& call, const Arguments& a) {
  std::uint32_t stream = a.u32("streamId");
  std::string chat = a.text("chatId");
  std::string content = a.text("content");
  std::vector<std::string> images = a.required("images", &record::strings);
  std::vector<engine::Attachment> files = a.required("files", read_attachments);
  // A missing or null `pinned` becomes nullopt, while a value of the wrong shape is still an
  // error.
  std::optional<types::ModelRef> pinned = a.optional("pinned", &types::ModelRef::read);
  EventChannel channel = event_channel(call, a);
  // The job is an ordinary lambda that returns send_turn's coroutine. Were it a coroutine itself,
  // it would read its captures from the lambda object, which would then have to outlive the turn.
  auto job = [chat = std::move(chat), content = std::move(content), images = std::move(images),
              files = std::move(files), pinned = std::move(pinned)](engine::Engine e, ops::EventSender events) {
    // The captures are const in a lambda that is not mutable, so they are copied into send_turn's
    // by-value parameters; only the engine handle and the sender are moved.
    return send_turn(std::move(e), chat, content, images, files, pinned, std::move(events));
  };
  // The page is part of the key, so stream 1 of page 3 and stream 1 of page 4 are filed apart.
  spawn_stream(s, StreamKey(call.page, stream), std::move(channel), std::move(job));
  co_return nullptr;
}

// Follows the steps of cmd_send, with a required model in place of the message and its
// attachments.
asio::awaitable<Json> cmd_rerun(State s, const Call& call, const Arguments& a) {
  std::uint32_t stream = a.u32("streamId");
  std::string chat = a.text("chatId");
  types::ModelRef model = a.required("model", &types::ModelRef::read);
  EventChannel channel = event_channel(call, a);
  auto job = [chat = std::move(chat), model = std::move(model)](engine::Engine e, ops::EventSender events) {
    return rerun_turn(std::move(e), chat, model, std::move(events));
  };
  spawn_stream(s, StreamKey(call.page, stream), std::move(channel), std::move(job));
  co_return nullptr;
}

// The key is built from the call's own page, as it was when the stream was spawned. A page
// therefore reaches only streams filed under its own number, and must send the same streamId
// again.
asio::awaitable<Json> cmd_cancel_stream(State s, const Call& call, const Arguments& a) {
  cancel_stream(*s, StreamKey(call.page, a.u32("streamId")));
  co_return nullptr;
}

// The decision is converted before approve_call runs, so an unreadable one is answered as an
// argument error and the engine does not see it.
asio::awaitable<Json> cmd_approve(State s, const Call&, const Arguments& a) {
  std::string call_id = a.text("callId");
  engine::Approval decision = a.required("decision", &record::read_enum<engine::Approval>);
  s->engine.approve_call(call_id, decision);
  co_return nullptr;
}

// --- chats ------------------------------------------------------------------------

asio::awaitable<Json> cmd_new_chat(State s, const Call&, const Arguments& a) {
  // Absent and null are alike here: both reach the engine as nullopt, and it settles what a chat
  // without a given agent means.
  std::optional<std::string> agent = a.optional_text("agentId");
  co_return co_await ops::new_chat(s->engine, std::move(agent));
}

asio::awaitable<Json> cmd_chats(State s, const Call&, const Arguments&) {
  co_return list_json(co_await ops::chats(s->engine));
}

asio::awaitable<Json> cmd_messages(State s, const Call&, const Arguments& a) {
  std::string chat = a.text("chatId");
  co_return list_json(co_await ops::messages(s->engine, std::move(chat)));
}

asio::awaitable<Json> cmd_chunks(State s, const Call&, const Arguments& a) {
  std::string chat = a.text("chatId");
  co_return list_json(co_await ops::chunks(s->engine, std::move(chat)));
}

asio::awaitable<Json> cmd_rename_chat(State s, const Call&, const Arguments& a) {
  std::string chat = a.text("chatId");
  std::string title = a.text("title");
  co_await ops::rename_chat(s->engine, std::move(chat), std::move(title));
  co_return nullptr;
}

asio::awaitable<Json> cmd_delete_chat(State s, const Call&, const Arguments& a) {
  std::string chat = a.text("chatId");
  co_await ops::delete_chat(s->engine, std::move(chat));
  co_return nullptr;
}

asio::awaitable<Json> cmd_set_chat_approval(State s, const Call&, const Arguments& a) {
  std::string chat = a.text("chatId");
  // Having no mode is a valid request and is passed on as nullopt; only a value that is present
  // and unreadable is refused.
  std::optional<types::ApprovalMode> mode = a.optional("mode", &record::read_enum<types::ApprovalMode>);
  co_await ops::set_chat_approval_mode(s->engine, std::move(chat), mode);
  co_return nullptr;
}

asio::awaitable<Json> cmd_preview_route(State s, const Call&, const Arguments& a) {
  std::string text = a.text("text");
  types::RouteDecision decision = co_await ops::preview_route(s->engine, std::move(text));
  co_return decision.to_json();
}

// --- plugins ------------------------------------------------------------------------

asio::awaitable<Json> cmd_plugins(State s, const Call&, const Arguments&) {
  co_return list_json(co_await ops::plugins(s->engine));
}

asio::awaitable<Json> cmd_save_plugin(State s, const Call&, const Arguments& a) {
  tools::PluginConfig plugin = a.required("plugin", &tools::PluginConfig::read);
  // The answer is built from what the save returned, not from the argument, so the page should go
  // on with this copy. cmd_save_agent and cmd_save_routine do the same.
  tools::PluginConfig stored = co_await ops::save_plugin(s->engine, std::move(plugin));
  co_return stored.to_json();
}

asio::awaitable<Json> cmd_delete_plugin(State s, const Call&, const Arguments& a) {
  std::string id = a.text("id");
  co_await ops::delete_plugin(s->engine, std::move(id));
  co_return nullptr;
}

// Only the id is passed, so edits the page has not saved yet take no part in the test.
asio::awaitable<Json> cmd_test_plugin(State s, const Call&, const Arguments& a) {
  std::string id = a.text("id");
  co_return list_json(co_await s->engine.test_plugin(std::move(id)));
}

// --- agents and workspace files -----------------------------------------------------

asio::awaitable<Json> cmd_agents(State s, const Call&, const Arguments&) {
  co_return list_json(co_await ops::agents(s->engine));
}

asio::awaitable<Json> cmd_save_agent(State s, const Call&, const Arguments& a) {
  types::Agent agent = a.required("agent", &types::Agent::read);
  types::Agent stored = co_await ops::save_agent(s->engine, std::move(agent));
  co_return stored.to_json();
}

asio::awaitable<Json> cmd_delete_agent(State s, const Call&, const Arguments& a) {
  std::string id = a.text("id");
  co_await ops::delete_agent(s->engine, std::move(id));
  co_return nullptr;
}

asio::awaitable<Json> cmd_workspace_file(State s, const Call&, const Arguments& a) {
  std::string agent = a.text("agentId");
  std::string path = a.text("path");
  ops::WorkspaceFile file = co_await ops::workspace_file(s->engine, std::move(agent), std::move(path));
  co_return file.to_json();
}

asio::awaitable<Json> cmd_open_workspace_file(State s, const Call&, const Arguments& a) {
  std::string agent = a.text("agentId");
  std::string path = a.text("path");
  // The engine resolves the agent and path to a file system path first, and that result is opened
  // and named in the error, not the text the page sent. If resolving throws, the opener is not
  // called.
  fs::path resolved = co_await ops::workspace_path_to_open(s->engine, std::move(agent), std::move(path));
  open_or_fail(*s, resolved.string(), "couldn't open " + resolved.string() + ": ");
  co_return nullptr;
}

// --- routines -----------------------------------------------------------------------

asio::awaitable<Json> cmd_routines(State s, const Call&, const Arguments& a) {
  std::optional<std::string> agent = a.optional_text("agentId");
  co_return list_json(co_await ops::routines(s->engine, std::move(agent)));
}

asio::awaitable<Json> cmd_save_routine(State s, const Call&, const Arguments& a) {
  types::Routine routine = a.required("routine", &types::Routine::read);
  types::Routine stored = co_await ops::save_routine(s->engine, std::move(routine));
  co_return stored.to_json();
}

asio::awaitable<Json> cmd_delete_routine(State s, const Call&, const Arguments& a) {
  std::string id = a.text("id");
  co_await ops::delete_routine(s->engine, std::move(id));
  co_return nullptr;
}

asio::awaitable<Json> cmd_run_routine(State s, const Call&, const Arguments& a) {
  std::string id = a.text("id");
  co_return co_await s->engine.run_routine(std::move(id));
}

// --- connections ----------------------------------------------------------------------

asio::awaitable<Json> cmd_connections(State s, const Call&, const Arguments&) {
  co_return list_json(co_await s->engine.connections());
}

asio::awaitable<Json> cmd_add_provider(State s, const Call&, const Arguments& a) {
  // The reader is called deserialize here and not read, but its exceptions become argument errors
  // in the same way, through Arguments::required.
  providers::ProviderConfig cfg = a.required("cfg", &providers::ProviderConfig::deserialize);
  co_await s->engine.add_provider(std::move(cfg));
  co_return nullptr;
}

asio::awaitable<Json> cmd_remove_provider(State s, const Call&, const Arguments& a) {
  std::string id = a.text("id");
  co_await s->engine.remove_provider(std::move(id));
  co_return nullptr;
}

asio::awaitable<Json> cmd_rescan(State s, const Call&, const Arguments&) {
  co_return co_await ops::rescan(s->engine);
}

// --- settings, search keys, meta --------------------------------------------------------

asio::awaitable<Json> cmd_get_settings(State s, const Call&, const Arguments&) {
  types::Settings settings = co_await s->engine.settings();
  co_return settings.to_json();
}

// Takes a whole settings object, not single fields, and answers null; the page reads the stored
// settings back with get_settings.
asio::awaitable<Json> cmd_update_settings(State s, const Call&, const Arguments& a) {
  types::Settings settings = a.required("settings", &types::Settings::read);
  co_await ops::update_settings(s->engine, std::move(settings));
  co_return nullptr;
}

asio::awaitable<Json> cmd_set_search_key(State s, const Call&, const Arguments& a) {
  types::SearchProvider provider = a.required("provider", &types::read_search_provider);
  // A missing or null key arrives as nullopt, which stays distinct from an empty string: that is
  // passed on as text.
  std::optional<std::string> key = a.optional_text("key");
  co_await s->engine.set_search_key(provider, std::move(key));
  co_return nullptr;
}

asio::awaitable<Json> cmd_meta(State s, const Call&, const Arguments&) {
  co_return co_await ops::meta(s->engine);
}

// --- cloud account ------------------------------------------------------------------------

asio::awaitable<Json> cmd_orvix_account(State s, const Call&, const Arguments&) {
  engine::OrvixAccountView view = co_await s->engine.orvix_account();
  co_return view.to_json();
}

// Ownership of the pending login moves to the engine, which gives back the URL to visit. The
// command answers with that URL and does not report how the login ended.
asio::awaitable<Json> cmd_orvix_login(State s, const Call&, const Arguments&) {
  auto login = providers::orvix_account::PendingLogin::start(s->executor);
  std::string url = co_await s->engine.orvix_login_start(std::move(login));
  // Unlike open_or_fail, a failed or absent opener is only logged: the login has been started by
  // now, and the page still gets the URL to show.
  std::optional<std::string> error = s->opener ? s->opener(url) : std::optional<std::string>("no system opener");
  if (error) log::warning("couldn't open the browser: " + *error);
  co_return url;
}

asio::awaitable<Json> cmd_orvix_login_cancel(State s, const Call&, const Arguments&) {
  s->engine.orvix_login_cancel();
  co_return nullptr;
}

asio::awaitable<Json> cmd_orvix_logout(State s, const Call&, const Arguments&) {
  co_await s->engine.orvix_logout();
  co_return nullptr;
}

asio::awaitable<Json> cmd_orvix_select_workspace(State s, const Call&, const Arguments& a) {
  std::string id = a.text("workspaceId");
  co_await s->engine.orvix_select_workspace(std::move(id));
  co_return nullptr;
}

asio::awaitable<Json> cmd_orvix_deployments(State s, const Call&, const Arguments&) {
  co_return list_json(co_await s->engine.orvix_deployments());
}

asio::awaitable<Json> cmd_orvix_link_deployment(State s, const Call&, const Arguments& a) {
  std::string deployment = a.text("deploymentId");
  std::string key = a.text("apiKey");
  co_await s->engine.orvix_link_deployment(std::move(deployment), std::move(key));
  co_return nullptr;
}

asio::awaitable<Json> cmd_orvix_open_console(State s, const Call&, const Arguments& a) {
  std::string path = a.text("path");
  // The path is appended directly to console_url(), so it must bring its own slash: "/usage"
  // passes, "usage" and "//usage" do not. The empty check comes first because path[0] needs a
  // character to look at. This is a plain Error, so run does not mark the answer as an argument
  // error.
  if (path.empty() || path[0] != '/' || path.starts_with("//")) throw Error("not a console path");
  // With an empty context the page sees the opener's own text alone.
  open_or_fail(*s, providers::orvix_account::console_url() + path, "");
  co_return nullptr;
}

using Body = asio::awaitable<Json> (*)(State, const Call&, const Arguments&);

// Plain function pointers and views of string literals keep the table constexpr, so a Command
// pointer stays valid for the whole run and tasks may hold one.
struct Command {
  std::string_view name;
  Body body;
};

// A new command needs its row here and a higher count in both this array and names. Too many rows
// do not compile, but a count larger than the rows leaves entries with an empty name and a null
// body, which find would match for an empty call name.
constexpr std::array<Command, 41> table{{
    {"send", cmd_send},
    {"rerun", cmd_rerun},
    {"cancel_stream", cmd_cancel_stream},
    {"approve", cmd_approve},
    {"new_chat", cmd_new_chat},
    {"chats", cmd_chats},
    {"messages", cmd_messages},
    {"chunks", cmd_chunks},
    {"rename_chat", cmd_rename_chat},
    {"delete_chat", cmd_delete_chat},
    {"set_chat_approval", cmd_set_chat_approval},
    {"preview_route", cmd_preview_route},
    {"plugins", cmd_plugins},
    {"save_plugin", cmd_save_plugin},
    {"delete_plugin", cmd_delete_plugin},
    {"test_plugin", cmd_test_plugin},
    {"agents", cmd_agents},
    {"save_agent", cmd_save_agent},
    {"delete_agent", cmd_delete_agent},
    {"workspace_file", cmd_workspace_file},
    {"open_workspace_file", cmd_open_workspace_file},
    {"routines", cmd_routines},
    {"save_routine", cmd_save_routine},
    {"delete_routine", cmd_delete_routine},
    {"run_routine", cmd_run_routine},
    {"connections", cmd_connections},
    {"add_provider", cmd_add_provider},
    {"remove_provider", cmd_remove_provider},
    {"rescan", cmd_rescan},
    {"get_settings", cmd_get_settings},
    {"update_settings", cmd_update_settings},
    {"set_search_key", cmd_set_search_key},
    {"meta", cmd_meta},
    {"orvix_account", cmd_orvix_account},
    {"orvix_login", cmd_orvix_login},
    {"orvix_login_cancel", cmd_orvix_login_cancel},
    {"orvix_logout", cmd_orvix_logout},
    {"orvix_select_workspace", cmd_orvix_select_workspace},
    {"orvix_deployments", cmd_orvix_deployments},
    {"orvix_link_deployment", cmd_orvix_link_deployment},
    {"orvix_open_console", cmd_orvix_open_console},
}};

// Derived from the table at compile time, in the same order, so the published list cannot drift
// from what find accepts.
constexpr std::array<std::string_view, 41> names = [] {
  std::array<std::string_view, 41> out{};
  for (std::size_t i = 0; i < table.size(); ++i) out[i] = table[i].name;
  return out;
}();

// Compares names exactly, case included, and returns the first match, so a second row with the
// same name would never run.
const Command* find(std::string_view name) {
  for (const Command& c : table)
    if (c.name == name) return &c;
  return nullptr;
}

// Takes command and call by reference, so both must live until this coroutine ends. Anything
// derived from std::exception becomes a failed Answer; other exceptions pass through to the
// caller.
asio::awaitable<Answer> run(State state, const Command& command, const Call& call) {
  try {
    // Arguments keeps a reference to call.args and a view of the name, not copies.
    Arguments args(command.name, call.args);
    Json value = co_await command.body(state, call, args);
    co_return Answer::success(std::move(value));
  } catch (const ArgumentError& e) {
    Answer a = Answer::failure(e.what());
    a.argument_error = true;
    co_return a;
  } catch (const std::exception& e) {
    // Failures of the command itself end here, without the argument_error mark that tells a caller
    // the call was malformed.
    co_return Answer::failure(error_text(e));
  }
}

}  // namespace

std::span<const std::string_view> command_names() { return names; }

bool is_command(std::string_view name) { return find(name) != nullptr; }

// False means that the name is unknown and no reply will come. True means only that the call was
// taken on: a command that fails also returns true, and its error arrives through the reply. The
// state must not be null, since its executor is used here.
bool dispatch(const std::shared_ptr<AppState>& state, Call call) {
  const Command* command = find(call.name);
  if (!command) return false;
  // The coroutine reads state, command and call from the lambda's captures, so it relies on
  // runtime::spawn keeping the lambda until the coroutine has finished. The captured state keeps
  // the AppState alive for as long.
  auto body = [state, command, call = std::move(call)]() -> asio::awaitable<void> {
    Answer answer = co_await run(state, *command, call);
    // A call without a reply function still runs; its answer is dropped.
    if (call.reply) call.reply(std::move(answer));
  };
  // Calls get separate tasks, so a slow one does not hold up the next, and replies may come in
  // another order than the calls.
  runtime::spawn(state->executor, std::move(body));
  return true;
}

// Does not use call.reply, and reports an unknown name as a failed Answer where dispatch returns
// false. The by-value parameters live in this coroutine's frame, which covers the references run
// takes.
asio::awaitable<Answer> invoke(std::shared_ptr<AppState> state, Call call) {
  const Command* command = find(call.name);
  if (!command) co_return Answer::failure("unknown command " + call.name);
  co_return co_await run(state, *command, call);
}

}  // namespace halvane::shell
