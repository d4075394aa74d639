#pragma once
// The page's alert and confirmation dialogs, answered by the framework with
// a dialog of its own: titled by the application (WebKit's names the page's
// address) and in the page's colours when the page is dark. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace halvane::framework {

struct ScriptDialogs {
  GtkWindow* parent = nullptr;
  std::string title;
  // Whether the page shows its dark palette, as its bridge last said.
  bool page_dark = false;
};

// Connects `dialogs` to the view's "script-dialog" signal; it must outlive
// the view's signals.
void answer_script_dialogs(WebKitWebView* view, ScriptDialogs* dialogs);

}  // namespace halvane::framework
