// The updater's operations as the page calls them. Checks and downloads run
// on the updater's own runtime thread, never on the main thread; the answer
// and the progress events find their way back through Reply and Channel.
#include <utility>

#include "desktop/framework/app_impl.hpp"
#include "desktop/framework/updater/operations.hpp"
#include "desktop/framework/updater_plugin.hpp"
#include "runtime/runtime.hpp"
#include "util/error.hpp"

namespace halvane::framework {

namespace {

// Progress goes to the page's channel; a page that has gone away stops
// hearing of it, the download itself goes on.
updater::Progress progress_to(const Call& call) {
  auto it = call.args.find("onEvent");
  std::optional<Channel> channel = it == call.args.end() ? std::nullopt : call.channel(*it);
  if (!channel) throw Error("invalid type: expected an event channel as `onEvent`");
  return [channel = *channel](const nlohmann::json& event) { channel.send(event.dump()); };
}

}  // namespace

updater::UpdaterOptions updater_options(const context::Config& config) {
  auto entry = config.plugins.find("updater");
  if (entry == config.plugins.end() || !entry->is_object()) throw Error("the configuration has no updater entry");
  auto endpoints = entry->find("endpoints");
  if (endpoints == entry->end() || !endpoints->is_array() || endpoints->empty() || !endpoints->front().is_string())
    throw Error("the updater's entry names no endpoint");
  auto key = entry->find("pubkey");
  if (key == entry->end() || !key->is_string()) throw Error("the updater's entry has no public key");
  updater::UpdaterOptions o;
  o.endpoint = endpoints->front().get<std::string>();
  o.public_key = key->get<std::string>();
  o.current_version = config.identity.version.text();
  o.exec = [](const std::filesystem::path& program) { throw Error(exec_program(program.string())); };
  return o;
}

void App::Impl::add_updater_operations() {
  if (!options.updater) return;
  runtime::RuntimeOptions threads;
  threads.worker_threads = 1;
  updater_runtime = std::make_shared<runtime::Runtime>(threads);
  std::shared_ptr<updater::Updater> updater = options.updater;
  asio::any_io_executor executor = updater_runtime->executor();

  for (std::string_view op : updater::operation_names) {
    operations[std::string(op)] = [updater, executor](Call call) {
      updater::Progress progress = updater::takes_progress(call.name) ? progress_to(call) : nullptr;
      auto work = [updater, call, progress]() -> asio::awaitable<void> {
        std::optional<std::string> failure;
        try {
          nlohmann::ordered_json value = co_await updater::call_operation(updater, call.name, call.args, progress);
          call.reply.ok(value);
        } catch (const std::exception& e) {
          failure = error_text(e);
        }
        if (failure) call.reply.fail(*failure);
      };
      runtime::spawn(executor, std::move(work));
    };
  }
  // Runs the program as installed, and never while a chat or a routine
  // would be cut off. Only a restart that was merely recorded comes back.
  operations["plugin:process|restart"] = [updater](Call call) {
    try {
      updater->restart();
    } catch (const std::exception& e) {
      return call.reply.fail(error_text(e));
    }
    call.reply.ok(nullptr);
  };
}

}  // namespace halvane::framework
