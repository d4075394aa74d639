#pragma once
// The Engine: the one handle through which the desktop shell, its chat
// streams and the routine scheduler reach the chat engine. Copies are cheap
// and share one Inner; tasks that outlive a call keep a copy of their own.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "engine/approvals.hpp"
#include "engine/autodetect.hpp"
#include "engine/catalogue.hpp"
#include "engine/compaction.hpp"
#include "engine/orvix.hpp"
#include "engine/steps.hpp"
#include "engine/plugins.hpp"
#include "engine/routine_runs.hpp"
#include "engine/search_backends.hpp"
#include "engine/toolbox.hpp"
#include "tools/web/search_backend.hpp"
#include "engine/workspace.hpp"
#include "providers/orvix_login.hpp"
#include "providers/provider_config.hpp"
#include "providers/registry.hpp"
#include "router/router.hpp"
#include "runtime/task.hpp"
#include "store/secret_store.hpp"
#include "store/store.hpp"
#include "types/agent.hpp"
#include "types/model.hpp"
#include "types/routine.hpp"
#include "types/settings.hpp"
#include "util/clock.hpp"

namespace halvane::engine {

// What tests (and benchmarks) change about an engine; the defaults are the
// application's.
struct EngineOptions {
  // Every instant and identifier; the system clock when empty.
  std::shared_ptr<const Clock> clock;
  // Where the first start looks for a local Ollama server.
  providers::AutodetectOptions autodetect;
  providers::RegistryOptions registry;
  // The workspaces root; default_workspaces_root() when empty.
  std::optional<std::filesystem::path> workspaces_root;
  // The turn routine runs post their prompts with; the engine's own chat
  // turn when empty.
  RoutineTurn routine_turn;
  std::chrono::milliseconds routine_time_limit = default_routine_time_limit;
};

// The engine's shared state (engine/inner.hpp), which only the engine's
// own sources and tests include.
struct Inner;

class Engine {
 public:
  // An empty handle; every engine comes from open or with_store.
  Engine() = default;
  explicit Engine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  // Opens "router.db" in the data folder and goes on as with_store.
  static asio::awaitable<Engine> open(std::filesystem::path data_dir, std::optional<std::filesystem::path> model_dir,
                                      std::shared_ptr<keychain::SecretStore> secrets, EngineOptions options = {});
  // Loads the settings and the connections (detecting what this machine
  // offers on the very first start, and storing that list even when it is
  // empty), puts the keys back, builds the router and the registry.
  static asio::awaitable<Engine> with_store(store::Store store, std::optional<std::filesystem::path> model_dir,
                                            std::shared_ptr<keychain::SecretStore> secrets, EngineOptions options = {});

  // A copy of the current settings, and the shared record itself.
  asio::awaitable<types::Settings> settings() const;
  asio::awaitable<std::shared_ptr<const types::Settings>> settings_snapshot() const;

  // --- connections ----------------------------------------------------------

  // Stores the connection list, rebuilds the registry with the keys put
  // back and empties the model cache.
  asio::awaitable<void> reload_providers() const;
  // Adds or replaces (and moves to the end) the connection with the
  // config's id; its key goes to the keyring. Saved without a key, it
  // keeps the stored key only while it talks to the same server as before.
  asio::awaitable<void> add_provider(providers::ProviderConfig config) const;
  asio::awaitable<void> remove_provider(std::string id) const;
  // Every connection with a fresh health check and its models; seeds the
  // model cache. Never fails.
  asio::awaitable<std::vector<Connection>> connections() const;

  // --- model catalogue ------------------------------------------------------

  // Failures of the last 600 seconds; older ones are forgotten.
  asio::awaitable<FailureMap> recent_failures() const;
  asio::awaitable<void> record_failure(types::ModelRef model, std::string error) const;
  asio::awaitable<void> clear_failure(types::ModelRef model) const;
  // Every connection's models, from a cache of up to 60 seconds. Never fails.
  asio::awaitable<std::vector<types::ModelInfo>> models() const;
  // models() without those that failed recently; the pinned model stays.
  asio::awaitable<std::vector<types::ModelInfo>> routable_models(std::optional<types::ModelRef> pinned) const;
  // The same as a routing table: the cached one itself while no recent
  // failure leaves a model out. Never null.
  asio::awaitable<std::shared_ptr<const router::ModelTable>> routable_table(std::optional<types::ModelRef> pinned) const;

  // --- workspaces -----------------------------------------------------------

  std::filesystem::path workspace_of(const types::Agent& agent) const;
  // The chat's agent; the default agent when the chat names none that exists.
  asio::awaitable<types::Agent> chat_agent(std::string chat_id) const;
  // Writes the attachments into the agent's "uploads" folder (created also
  // for none) and returns the text to append to the message. Blocking file
  // work under no lock: send runs it on the blocking pool.
  std::string save_attachments(const types::Agent& agent, const std::vector<Attachment>& attachments) const;
  const std::filesystem::path& workspaces_root() const;

  // --- cloud account --------------------------------------------------------

  // A client with the stored session token; "Sign in to Orvix first." without one.
  asio::awaitable<providers::orvix_account::Client> orvix_client() const;
  // Runs the sign-in as a task of its own (aborting one in progress, clearing
  // the last error) and gives the address to open in the browser.
  asio::awaitable<std::string> orvix_login_start(providers::orvix_account::PendingLogin login,
                                                 providers::orvix_account::LoginLimits limits = {}) const;
  void orvix_login_cancel() const;
  // Reads the account with the token, then stores token and account.
  asio::awaitable<void> orvix_finish_login(std::string token) const;
  asio::awaitable<OrvixAccountView> orvix_account() const;
  asio::awaitable<void> orvix_logout() const;
  asio::awaitable<void> orvix_select_workspace(std::string workspace_id) const;
  // The selected workspace's deployments; linked connections follow their
  // deployments' https endpoints.
  asio::awaitable<std::vector<OrvixDeploymentView>> orvix_deployments() const;
  asio::awaitable<void> orvix_link_deployment(std::string deployment_id, std::string api_key) const;
  // --- model steps and tool calls -----------------------------------------
  // One streamed request on one model in a task of its own, its events
  // forwarded to `events` and collected. Fails only with "unknown provider
  // <id>"; the provider's own failure comes back beside what it streamed.
  // The provider is stopped as soon as the receiver of `events` is gone or
  // this step is cancelled.
  asio::awaitable<StepRun> run_once(types::ModelRef model, types::ChatRequest request,
                                    providers::EventSender& events) const;
  // The chosen model, then each fallback while a model fails before it has
  // streamed any text or tool call; keeps the failure memory up to date.
  asio::awaitable<Answered> run_with_fallback(const types::RouteDecision& decision, const types::ChatRequest& request,
                                              providers::EventSender& events) const;
  // The model and tool steps of a turn; throws the failure that ended them
  // (what was done until then is in the turn).
  asio::awaitable<void> run_steps(Turn& turn) const;
  // Decides on, asks about and runs one tool call of the turn. Nothing when
  // the turn's receiver went away while the call waited for the user.
  asio::awaitable<std::optional<tools::ToolResult>> execute_tool(Turn& turn, types::ToolCall call) const;
  // Delivers the user's answer to a call waiting on `stream`; throws "this
  // approval is no longer pending" when there is none.
  void approve(std::string_view stream, std::string_view call_id, Approval answer) const;
  // The same for the call `call_id` of whichever turn waits on it; refused
  // when more than one does.
  void approve_call(std::string_view call_id, Approval answer) const;
  // How many calls wait for an answer.
  std::size_t pending_approvals() const;
  asio::awaitable<tools::ToolResult> open_chunk(std::string chat_id, types::ToolCall call) const;
  // "list_routines" and "create_routine" for the agent.
  asio::awaitable<tools::ToolResult> routine_tool(types::Agent agent, types::ToolCall call) const;

  // --- plugins --------------------------------------------------------------

  // The running server of the enabled plugin `id`, started (or, with
  // `restart`, restarted) when none with the same configuration runs;
  // nothing when no enabled plugin has that id (a server left from when it
  // was switched on keeps running until the plugin is deleted).
  asio::awaitable<tools::McpServerPtr> plugin_server(std::string id, bool restart = false) const;
  // Stores the plugin with its env values moved to the keyring; gives
  // the record as stored.
  asio::awaitable<tools::PluginConfig> save_plugin(tools::PluginConfig plugin) const;
  asio::awaitable<void> delete_plugin(std::string id) const;
  asio::awaitable<std::vector<tools::PluginConfig>> plugins() const;
  // Starts the plugin afresh and lists its tools; "plugin not found or
  // switched off" when no switched-on plugin has the id.
  asio::awaitable<std::vector<types::ToolSpec>> test_plugin(std::string id) const;

  // --- web search and toolbox ----------------------------------------------

  // The search chain for a turn under `settings`; never empty.
  asio::awaitable<std::vector<web::SearchBackend>> search_backends(const types::Settings& settings) const;
  // The labels of the chain under the current settings.
  asio::awaitable<std::vector<std::string>> search_chain() const;
  // "ollama", "tavily", "brave", in that order, those with a stored key.
  asio::awaitable<std::vector<types::SearchProvider>> search_keys() const;
  // Stores the key trimmed; an empty, all-space or missing key deletes it.
  asio::awaitable<void> set_search_key(types::SearchProvider provider, std::optional<std::string> key) const;
  // The agent's tool groups for one turn; never fails, failures are notices.
  asio::awaitable<TurnTools> toolbox(const types::Agent& agent, const types::Settings& settings) const;

  // --- chat turns --------------------------------------------------------------
  // Each returns once the turn has ended; the turn's events go to `events`,
  // which it drops when it ends. Failures the user should see also come as
  // an "error" event; the error is thrown either way. Turns on one chat run
  // side by side, each on the messages stored when it began.

  // A message the user typed: the attachments are saved into the agent's
  // uploads folder (made for every message) and described in the text,
  // then as post. A folder that cannot be made ends it before anything is
  // stored, with the folder and the system's reason in the error.
  asio::awaitable<void> send(std::string chat_id, std::string text, std::vector<std::string> images,
                             std::vector<Attachment> attachments, std::optional<types::ModelRef> pinned,
                             providers::EventSender events) const;
  // Stores the user message (naming a chat still called "New task"), then
  // answers as reply does.
  asio::awaitable<void> post(std::string chat_id, std::string text, std::vector<std::string> images,
                             std::optional<types::ModelRef> pinned, providers::EventSender events,
                             bool attended) const;
  // Answers the chat's stored messages and stores the answer.
  asio::awaitable<void> reply(std::string chat_id, std::optional<types::ModelRef> pinned,
                              providers::EventSender events, bool attended) const;
  // Answers the chat's last user message again on `model`. The earlier reply
  // stays until the new one is stored in its place; a re-run that fails or
  // gives nothing leaves the chat as it was.
  asio::awaitable<void> rerun(std::string chat_id, types::ModelRef model, providers::EventSender events) const;

  // --- history compaction --------------------------------------------------

  // The chat's chunks and the messages after the newest one, first cutting
  // the older messages into new summarised chunks when the history passes
  // the settings' budget. Never fails: what goes wrong is logged, and the
  // turn gets a history in which no message is missing.
  asio::awaitable<Compacted> compact(std::string chat_id, std::vector<store::StoredMessage> messages,
                                     types::Settings settings, providers::EventSender events) const;
  // One transcript summarised by the compression model, or the model the
  // router picks; throws the routing or model error, or "empty summary".
  asio::awaitable<Summary> summarize(types::Settings settings, std::string transcript) const;

  // --- routine runs and the scheduler ------------------------------------

  // The chat the routine writes into, made (titled with its name) when it
  // has none or its chat was deleted. "unknown routine" when it is no
  // longer stored.
  asio::awaitable<std::string> routine_chat(types::Routine routine) const;
  // Starts the stored routine `id` in the background (disabled or not)
  // with `run`, execute_routine when empty, and gives its chat.
  asio::awaitable<std::string> run_routine(
      std::string id, std::function<asio::awaitable<void>(Engine, types::Routine)> run = {}) const;
  // One complete unattended run, unless the routine is running already:
  // its prompt as stored when the run begins goes into its chat, and its
  // last run and status are recorded on the routine as stored when it ends.
  asio::awaitable<void> execute_routine(types::Routine routine) const;
  // Starts the scheduler on `executor` (once; later calls do nothing) and
  // returns at once.
  void start_scheduler(const asio::any_io_executor& executor) const;
  // Ends the scheduler and every run in the background, and waits for them.
  asio::awaitable<void> stop_scheduler() const;
  // Waits until no run started in the background is left.
  asio::awaitable<void> routine_runs_finished() const;
  std::uint64_t scheduler_passes() const;
  // Runs `body` as a background routine task that stop_scheduler ends.
  void spawn_routine_task(const asio::any_io_executor& executor, std::string what,
                          std::function<asio::awaitable<void>()> body) const;

  // Whether a routine run is in progress (what the updater asks before it
  // installs).
  bool routine_running() const;

  const std::shared_ptr<const router::Router>& router() const;
  const Clock& clock() const;
  // The shared state itself: for the engine's own sources and for tests,
  // which include engine/inner.hpp to use it.
  Inner& inner() const { return *inner_; }
  explicit operator bool() const { return inner_ != nullptr; }

 private:
  std::shared_ptr<Inner> inner_;
};

// The router with the classifier of the model folder when it loads; without
// one (no folder, or a warning when it fails to load) routing goes on
// unclassified. Blocking: loading the model reads files.
router::Router build_router(const std::optional<std::filesystem::path>& model_dir);

}  // namespace halvane::engine
