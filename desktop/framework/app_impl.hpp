#pragma once
// Inside the framework: what an App holds. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/framework/app.hpp"
#include "desktop/framework/outbox.hpp"
#include "desktop/framework/script_dialogs.hpp"

namespace halvane::runtime {
class Runtime;
}

namespace halvane::framework {

struct App::Impl {
  AppOptions options;
  context::Window window_config;
  std::string token;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  std::map<std::string, Operation, std::less<>> operations;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GMainLoop* loop = nullptr;
  // The idle source that builds the view once the window has been mapped.
  guint view_source = 0;
  std::vector<std::function<void()>> view_waiters;
  ScriptDialogs dialogs;
  std::exception_ptr setup_error;
  // Where the updater's checks and downloads run, off the main thread; only
  // with an updater.
  std::shared_ptr<runtime::Runtime> updater_runtime;

  // The page's message to the bridge, with the reply to answer it by.
  void on_message(JSCValue* message, WebKitScriptMessageReply* reply);
  // Builds the web view into the window and starts loading its page; once.
  void build_view();
  void add_builtin_operations();
  void add_updater_operations();
};

}  // namespace halvane::framework
