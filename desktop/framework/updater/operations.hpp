#pragma once
// The updater's operations as the page names and calls them, over JSON:
// what the window's bridge (and the test peer) hand to the updater.
//
//   "plugin:updater|check"                 {}                 -> null or {rid, currentVersion, version, date, body, rawJson}
//   "plugin:updater|download"              {rid, onEvent}     -> null once downloaded and checked
//   "plugin:updater|install"               {rid}              -> null once installed
//   "plugin:updater|download_and_install"  {rid, onEvent}     -> null once installed
//
// The download's events go to `progress` as {"event", "data"} objects.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/framework/updater/updater.hpp"

namespace halvane::updater {

inline constexpr std::array<std::string_view, 4> operation_names = {
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
    "plugin:updater|download_and_install"};

// Whether the operation reports progress on the channel under "onEvent".
bool takes_progress(std::string_view name);

using Progress = std::function<void(const nlohmann::json& event)>;

// Runs the operation `name` (one of operation_names); throws with the text
// the page is to see.
asio::awaitable<nlohmann::json> call_operation(std::shared_ptr<Updater> updater, std::string name,
                                               nlohmann::json args, Progress progress);

}  // namespace halvane::updater
