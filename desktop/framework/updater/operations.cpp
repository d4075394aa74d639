#include "desktop/framework/updater/operations.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "util/error.hpp"

namespace halvane::updater {

namespace {

std::uint32_t rid_of(const nlohmann::json& args) {
  auto it = args.find("rid");
  if (it == args.end()) throw Error("missing field `rid`");
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    throw Error("invalid type: " + it->dump() + ", expected an update's rid");
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace

bool takes_progress(std::string_view name) {
  return name == "plugin:updater|download" || name == "plugin:updater|download_and_install";
}

asio::awaitable<nlohmann::json> call_operation(std::shared_ptr<Updater> updater, std::string name,
                                               nlohmann::json args, Progress progress) {
  if (name == "plugin:updater|check") {
    auto found = co_await updater->check();
    if (!found) co_return nullptr;
    co_return to_json(*found);
  }
  auto rid = rid_of(args);
  auto on_event = [progress = std::move(progress)](const DownloadEvent& e) {
    if (progress) progress(to_json(e));
  };
  if (name == "plugin:updater|download") {
    co_await updater->download(rid, on_event);
  } else if (name == "plugin:updater|install") {
    updater->install(rid);
  } else if (name == "plugin:updater|download_and_install") {
    co_await updater->download_and_install(rid, on_event);
  } else {
    throw Error("the updater has no operation " + name);
  }
  co_return nullptr;
}

}  // namespace halvane::updater
