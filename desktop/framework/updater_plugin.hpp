#pragma once
// The updater as a framework plugin: its settings come from the
// configuration's "updater" entry, and App carries its operations
// ("plugin:updater|check", "|download", "|install", "|download_and_install")
// when AppOptions::updater holds one.
//
//   options.updater = std::make_shared<updater::Updater>(framework::updater_options(options.config));
#include "desktop/context/config.hpp"
#include "desktop/framework/updater/updater.hpp"

namespace halvane::framework {

// The manifest address (the first of "endpoints"), the public key
// ("pubkey") and the running version, from the configuration; a restart
// runs the program with this process's arguments. Throws when the entry
// is missing or malformed.
updater::UpdaterOptions updater_options(const context::Config& config);

}  // namespace halvane::framework
