// The cloud account as the engine carries it: the sign-in task, the account
// view, the deployment list with its linked connections kept in step, and
// linking a deployment as a connection.
#include "engine/orvix.hpp"

#include <utility>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "engine/secrets.hpp"
#include "providers/orvix_codec.hpp"
#include "runtime/runtime.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace halvane::engine {

namespace oa = providers::orvix_account;
using providers::ProviderConfig;

namespace {

// An absent value becomes an explicit null, so the key is present in the object either way.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// Tells a cancelled asio operation from a real failure. An exception of another type makes the
// cast give null and counts as a failure.
bool aborted(const std::exception& e) {
  const auto* system = dynamic_cast<const asio::system_error*>(&e);
  return system && system->code() == asio::error::operation_aborted;
}

// The sign-in task: waits for the browser, then stores token and account.
// An error is recorded for the UI unless a newer sign-in (or a cancel) has
// taken this one's place.
asio::awaitable<void> sign_in(Engine engine, oa::PendingLogin login, oa::LoginLimits limits, std::uint64_t attempt) {
  std::optional<std::string> error;
  try {
    oa::CallbackOutcome outcome = co_await login.wait(limits);
    // Thrown so that a refusal in the browser takes the same way to the UI as other errors do.
    if (outcome.kind == oa::CallbackOutcome::Kind::cancelled) throw Error("Sign-in was cancelled in the browser.");
    co_await engine.orvix_finish_login(std::move(outcome.token));
  } catch (const std::exception& e) {
    // An abort is no failure to show: passing it on ends the task and skips the recording below.
    if (aborted(e)) throw;
    error = error_text(e);
  }
  if (error)
    engine.inner().login.with([&](OrvixLogin& l) {
      // If this task is attempt 3 and a cancel has raised the count to 4, the error is dropped.
      if (l.attempt == attempt) l.error = std::move(error);
    });
}

}  // namespace

nlohmann::ordered_json OrvixDeploymentView::to_json() const {
  nlohmann::ordered_json o;
  deployment.write_fields(o);
  o["connection_id"] = text_or_null(connection_id);
  return o;
}

nlohmann::ordered_json OrvixAccountView::to_json() const {
  nlohmann::ordered_json o;
  o["signed_in"] = signed_in;
  o["email"] = text_or_null(email);
  auto list = nlohmann::ordered_json::array();
  for (const auto& w : workspaces) list.push_back(w.to_json());
  o["workspaces"] = std::move(list);
  o["workspace_id"] = text_or_null(workspace_id);
  o["expires_at"] = expires_at ? nlohmann::ordered_json(*expires_at) : nlohmann::ordered_json(nullptr);
  o["login_pending"] = login_pending;
  o["login_error"] = text_or_null(login_error);
  o["console_url"] = console_url;
  return o;
}

// Reads the token afresh on each call, so a sign-in or sign-out takes effect with the next client
// made. Without a token it throws before any request.
asio::awaitable<oa::Client> Engine::orvix_client() const {
  auto secrets = inner_->secrets;
  // Captures the pointer by value and not this, so the read on the blocking side doesn't depend on
  // this Engine object.
  auto read = [secrets] { return secrets->get(oa::token_secret_id); };
  std::optional<std::string> token = co_await runtime::blocking(std::move(read));
  if (!token) throw Error("Sign in to Orvix first.");
  co_return oa::Client(std::move(*token));
}

asio::awaitable<std::string> Engine::orvix_login_start(oa::PendingLogin login, oa::LoginLimits limits) const {
  auto executor = co_await asio::this_coro::executor;
  // Taken before login is moved into the task below; afterwards it can't be asked any more.
  std::string address = login.browser_address();
  // The attempt is claimed before the task exists, so even a task that fails
  // at once records its error against the right sign-in.
  std::uint64_t attempt = inner_->login.with([](OrvixLogin& l) { return ++l.attempt; });
  auto task = runtime::spawn(executor, sign_in(*this, std::move(login), limits, attempt));
  // The lock was free while the task was spawned, so the count is compared again. Say two starts
  // claim 5 and 6: if 5 arrives here last it aborts its own task, if it arrives first 6 aborts the
  // handle 5 left. Either way one sign-in remains.
  inner_->login.with([&](OrvixLogin& l) {
    if (l.attempt != attempt) {
      task.abort();  // a newer sign-in started meanwhile
      return;
    }
    if (l.task) l.task->abort();
    l.task = task.abort_handle();
    l.error.reset();
  });
  co_return address;
}

void Engine::orvix_login_cancel() const {
  std::optional<runtime::AbortHandle> running = inner_->login.with([](OrvixLogin& l) {
    ++l.attempt;  // whatever the aborted task was doing is not recorded
    // Taken out under the lock and aborted after it is released. With no sign-in running, only the
    // count moves.
    return std::exchange(l.task, std::nullopt);
  });
  if (running) running->abort();
}

asio::awaitable<void> Engine::orvix_finish_login(std::string token) const {
  oa::Client client(token);
  // Comes first because a token the service refuses throws here, before the keyring or the
  // database has changed. The token goes to the keyring only; the database gets the account
  // record.
  oa::Client::Me me = co_await client.me();
  // The keyring may wait for the user to unlock it: that happens under no
  // lock of the engine, so commands, turns and the scheduler go on.
  auto secrets = inner_->secrets;
  auto keep = [secrets, token] { secrets->set(oa::token_secret_id, token); };
  co_await runtime::blocking(std::move(keep));
  auto store = co_await inner_->store.lock();
  // The earlier workspace choice is handed to choose_workspace with the new list, so signing in
  // again can take it into account.
  std::optional<oa::AccountInfo> stored = store->get<oa::AccountInfo>(oa::account_key);
  oa::AccountInfo account{me.email, me.workspaces,
                          oa::choose_workspace(stored ? stored->workspace_id : std::nullopt, me.workspaces)};
  store->put(oa::account_key, account);
}

// Puts together the database record, the keyring's token and the sign-in state without calling the
// account service. The three are read one after another, so the view isn't one snapshot.
asio::awaitable<OrvixAccountView> Engine::orvix_account() const {
  OrvixAccountView view;
  {
    auto store = co_await inner_->store.lock();
    if (auto account = store->get<oa::AccountInfo>(oa::account_key)) {
      view.email = account->email;
      view.workspaces = account->workspaces;
      view.workspace_id = account->workspace_id;
    }
  }
  auto secrets = inner_->secrets;
  auto read = [secrets] { return secrets->get(oa::token_secret_id); };
  std::optional<std::string> token = co_await runtime::blocking(std::move(read));
  inner_->login.with([&](OrvixLogin& l) {
    // A finished task leaves its handle behind, so having a handle isn't enough to mean pending.
    view.login_pending = l.task && !l.task->is_finished();
    view.login_error = l.error;
  });
  // Rests on the token being there, not on its expiry, which is reported beside it.
  view.signed_in = token.has_value();
  if (token) view.expires_at = oa::jwt_expiry(*token);
  view.console_url = oa::console_url();
  co_return view;
}

asio::awaitable<void> Engine::orvix_logout() const {
  // Must precede the reset below: it raises the attempt count, so a late failure of the running
  // sign-in can't record an error after the old one was cleared.
  orvix_login_cancel();
  inner_->login.with([](OrvixLogin& l) { l.error.reset(); });
  co_await remove_secret(inner_->secrets, std::string(oa::token_secret_id));
  auto store = co_await inner_->store.lock();
  // Overwrites the record with an empty one, so the next sign-in doesn't find the previous
  // account's workspace choice.
  store->put(oa::account_key, oa::AccountInfo{});
}

asio::awaitable<void> Engine::orvix_select_workspace(std::string workspace_id) const {
  auto store = co_await inner_->store.lock();
  oa::AccountInfo account = store->get<oa::AccountInfo>(oa::account_key).value_or(oa::AccountInfo{});
  bool known = false;
  // With no stored account the list is empty and any id is refused. Reading, checking and writing
  // share one lock, so the list can't change in between.
  for (const auto& w : account.workspaces) known = known || w.id == workspace_id;
  if (!known) throw Error("not one of this account's workspaces");
  account.workspace_id = std::move(workspace_id);
  store->put(oa::account_key, account);
}

// Refreshes the stored account, fetches the selected workspace's deployments, moves linked
// connections to changed endpoints, and only then pairs each deployment with its connection for
// the view.
asio::awaitable<std::vector<OrvixDeploymentView>> Engine::orvix_deployments() const {
  oa::Client client = co_await orvix_client();
  oa::Client::Me me = co_await client.me();
  std::optional<std::string> workspace;
  {
    auto store = co_await inner_->store.lock();
    std::optional<oa::AccountInfo> stored = store->get<oa::AccountInfo>(oa::account_key);
    workspace = oa::choose_workspace(stored ? stored->workspace_id : std::nullopt, me.workspaces);
    // Stored even when no workspace could be chosen; the caller then gets an empty list and the
    // connections stay untouched.
    store->put(oa::account_key, oa::AccountInfo{me.email, me.workspaces, workspace});
  }
  std::vector<OrvixDeploymentView> views;
  if (!workspace) co_return views;
  std::vector<oa::Deployment> deployments = co_await client.deployments(*workspace);

  bool changed = false;
  {
    auto configs = co_await inner_->configs.write();
    for (auto& config : *configs) {
      auto* orvix = std::get_if<ProviderConfig::Orvix>(&config.value);
      // A connection without a deployment id isn't linked to any deployment, so its address is
      // left alone.
      if (!orvix || !orvix->deployment_id) continue;
      for (const auto& d : deployments) {
        if (d.id != *orvix->deployment_id) continue;
        // The connection's key follows its endpoint: the cloud's word alone
        // never sends it over plain http to another machine.
        if (d.endpoint_url && orvix->base_url != d.endpoint_url) {
          // When the new address is refused, the connection keeps the old one and the rest of the
          // list is still handled.
          if (oa::may_carry_credentials(*d.endpoint_url)) {
            orvix->base_url = d.endpoint_url;
            changed = true;
          } else {
            log::warning("not following the deployment's endpoint " + *d.endpoint_url + ": it is not https");
          }
        }
        break;
      }
    }
  }
  // Runs after the block above has released the write lock, and only when an address really
  // changed.
  if (changed) co_await reload_providers();

  views.reserve(deployments.size());
  auto configs = co_await inner_->configs.read();
  for (auto& d : deployments) {
    OrvixDeploymentView view{std::move(d), std::nullopt};
    for (const auto& config : *configs) {
      const auto* orvix = std::get_if<ProviderConfig::Orvix>(&config.value);
      // The id is compared through the view because d has been moved from. An empty deployment_id
      // never equals a string, so unlinked connections need no test of their own.
      if (orvix && orvix->deployment_id == view.deployment.id) {
        view.connection_id = orvix->id;
        break;
      }
    }
    views.push_back(std::move(view));
  }
  co_return views;
}

// Saves the new connection only at the very end, after the deployment is found, its endpoint
// accepted and the key tried against it. An error before that adds no connection.
asio::awaitable<void> Engine::orvix_link_deployment(std::string deployment_id, std::string api_key) const {
  std::string key(text::trim(api_key));
  if (key.empty()) throw Error("Paste the deployment's API key.");
  std::vector<OrvixDeploymentView> views = co_await orvix_deployments();
  // Points into views, which must stay alive and unchanged until the last use below.
  const oa::Deployment* found = nullptr;
  for (const auto& v : views)
    if (v.deployment.id == deployment_id) {
      found = &v.deployment;
      break;
    }
  if (!found) throw Error("That deployment is not in the selected workspace.");
  // A deployment that has no endpoint yet passes this check and is linked without an address.
  if (found->endpoint_url && !oa::may_carry_credentials(*found->endpoint_url))
    throw Error("The deployment's endpoint " + *found->endpoint_url +
                " is not an https address; Halvane sends its key only over https.");

  // The connection id is derived from the deployment's: "d1" gives "orvix-d1", the same each time
  // that deployment is linked.
  ProviderConfig config(ProviderConfig::Orvix{"orvix-" + found->id, "Orvix \xC2\xB7 " + found->name, found->id,
                                              found->endpoint_url, key});
  auto provider = config.build();
  types::ProviderStatus status = co_await provider->health();
  // Only this exact text stops the linking. Any other health error, such as a deployment that
  // can't be reached just now, still lets the connection be added.
  if (status.error && *status.error == "API key rejected")
    throw Error(
        "The deployment rejected that API key. Use the key shown when it was created, or rotate it in the console.");
  co_await add_provider(std::move(config));
}

}  // namespace halvane::engine
