#pragma once
// Test support for the window tests: the program starts its own X server
// (Xvfb picks a free display itself), and these helpers drive the GLib main
// loop until something has happened, never for a fixed time.
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/framework/app.hpp"

namespace halvane::framework::test {

// Iterates the main loop until `ready` holds; false after a minute, which
// only a broken build ever reaches.
bool wait_for(const std::function<bool()>& ready);

// Runs `body` as the body of an async function in the page and returns its
// result as JSON; throws with the script's error text.
nlohmann::json run_js(WebKitWebView* view, const std::string& body);

// The files as an embedded asset table, compressed as the packer does.
context::AssetSource fixture_assets(std::map<std::string, std::string> files);

// Records what the framework handed to the system opener.
struct RecordingOpener {
  std::vector<std::string> opened;
  Opener opener() {
    return [this](const std::string& uri) -> std::optional<std::string> {
      opened.push_back(uri);
      return std::nullopt;
    };
  }
};

// A window on fixture assets with fake commands, opener and restart.
class WindowFixture {
 public:
  WindowFixture();
  ~WindowFixture();
  // Opens the window on `files` (the default page when empty) and waits for
  // its page to load.
  void open(std::map<std::string, std::string> files = {});
  // Waits for the next page load to finish after `action`.
  void reload_and_wait();

  nlohmann::json js(const std::string& body) { return run_js(view, body); }
  // Invokes through the page's bridge; {"ok": value} or {"error": text}.
  nlohmann::json invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object());

  static std::map<std::string, std::string> default_page();

  RecordingOpener opener;
  int restarts = 0;
  std::vector<std::string> calls;  // command names that reached the handler
  std::optional<Channel> kept;
  std::vector<std::thread> threads;
  AppOptions options;
  std::unique_ptr<App> app;
  WebKitWebView* view = nullptr;
  int loads_finished = 0;
};

}  // namespace halvane::framework::test
