#pragma once
// The desktop window: GTK 3 and WebKitGTK behind a small interface. One
// `App` makes the window "main", serves the embedded assets on the
// application scheme under the content security policy, carries the page's
// calls to the commands and to the granted framework operations, and keeps
// every navigation on the application's own origin. Use it on the main
// thread only; `Reply` and `Channel` are the ways in from other threads.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/context/assets.hpp"
#include "desktop/context/config.hpp"
#include "desktop/context/grants.hpp"
#include "desktop/framework/bridge.hpp"
#include "desktop/framework/process.hpp"

namespace halvane::updater {
class Updater;
}

namespace halvane::framework {

struct AppOptions {
  context::Config config = context::app_config();
  context::Package package = context::package_info();
  context::GrantTable grants = context::app_grants();
  // Served on the application scheme (context::serve); empty serves 404s.
  context::AssetSource assets;
  CommandHandler commands;
  // Receives web links the view refuses to show; the system browser by default.
  Opener opener = open_with_system;
  // Replaces the process with a fresh start of the application.
  std::function<void()> restart = restart_process;
  // The updater behind "plugin:updater|…" (updater_plugin.hpp builds it from
  // the configuration); none leaves those operations out. With one,
  // "plugin:process|restart" goes through it instead of `restart`: it is
  // refused while work runs, and it runs the program as installed, which
  // after an update is no longer the image this process came from.
  std::shared_ptr<updater::Updater> updater;
  // Off in release builds unless the configuration sets it.
  bool developer_tools = default_developer_tools();
  // The window icon: raw RGBA pixels, not premultiplied; none when empty.
  struct Icon {
    int width = 0, height = 0;
    std::string rgba;
  } icon;
  // Web storage in memory only (tests); otherwise WebKit's per-user folders.
  bool ephemeral = false;

  static bool default_developer_tools();
};

class App {
 public:
  // Initialises GTK when needed, creates the window from the configuration's
  // window entry and shows it. The web view and its page follow once the
  // window has been mapped (a hidden window gets its view at once).
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Adds or replaces a framework operation; the grant table still decides
  // whether the page may call it.
  void add_operation(std::string name, Operation op);

  // Runs `setup` once the event loop has started, then serves the window
  // until it is closed or `quit` is called. An exception from `setup` ends
  // the loop and is rethrown here.
  void run(const std::function<void(App&)>& setup = {});
  void quit();

  // Un-minimises, shows and focuses the window.
  void present();

  const std::string& label() const;
  const context::Config& config() const;
  const context::Package& package() const;

  // Runs `fn` on the main thread once the web view exists, before its page
  // starts loading; at once when it exists already. Never once the window
  // has gone.
  void when_view(std::function<void()> fn);

  // The GtkWindow and the WebKitWebView (null until the view is built), for
  // code of this folder and its tests.
  void* native_window() const;
  void* native_view() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Main thread: initialises GTK on the display once (App does it too) and
// sets numbers back to a full stop after GTK has adopted the user's locale.
// Work on other threads may start once it has returned, never during it.
// Throws "cannot open the display".
void open_display();

// Runs `fn` on the main thread, from any thread; the way for the runtime's
// workers to reach the window.
void post_to_main(std::function<void()> fn);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER to "1" while it is unset, and with
// that switch at "1" GDK_GL to "disable" while that is unset; a value
// already there, even an empty one, stays. The GDK_GL set here is the
// window's own and stays out of child processes. Call before any thread
// starts and before GTK opens the display.
void prepare_environment();

}  // namespace halvane::framework
