#include "desktop/framework/script_dialogs.hpp"

namespace halvane::framework {

namespace {

constexpr const char* dialog_key = "halvane-script-dialog";

// The page's dark palette on the dialog and every widget in it: GTK's theme
// follows the system, while the page may be dark by the user's own choice.
constexpr const char* dark_css = R"CSS(
* { background-color: #1e1e22; color: #ededf0; background-image: none; border-color: #2b2b31;
    box-shadow: none; text-shadow: none; -gtk-icon-shadow: none; }
button { background-color: #26262b; border: 1px solid #2b2b31; border-radius: 8px; }
button:hover { background-color: #2b2b31; }
button:focus { border-color: #6e6e78; }
)CSS";

void style_tree(GtkWidget* widget, GtkStyleProvider* css) {
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) { style_tree(child, GTK_STYLE_PROVIDER(data)); },
        css);
}

void answered(GtkDialog* box, gint response, gpointer) {
  auto* dialog = static_cast<WebKitScriptDialog*>(g_object_get_data(G_OBJECT(box), dialog_key));
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(dialog);
  // Destroying the box drops its reference to the page's dialog.
  gtk_widget_destroy(GTK_WIDGET(box));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* d = static_cast<ScriptDialogs*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // Prompts and the leave-page question are WebKit's own; the page asks neither.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* box = gtk_message_dialog_new(d->parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          confirm ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s",
                                          webkit_script_dialog_get_message(dialog));
  if (confirm) {
    gtk_dialog_add_button(GTK_DIALOG(box), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(box), d->title.c_str());
  webkit_script_dialog_ref(dialog);
  g_object_set_data_full(G_OBJECT(box), dialog_key, dialog, reinterpret_cast<GDestroyNotify>(webkit_script_dialog_unref));
  g_signal_connect(box, "response", G_CALLBACK(answered), nullptr);
  if (d->page_dark) {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, dark_css, -1, nullptr);
    style_tree(box, GTK_STYLE_PROVIDER(css));
    g_object_unref(css);
  }
  gtk_widget_show_all(box);
  return TRUE;
}

}  // namespace

void answer_script_dialogs(WebKitWebView* view, ScriptDialogs* dialogs) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), dialogs);
}

}  // namespace halvane::framework
