#include <webkit2/webkit2.h>

#include <cstdlib>

#include "desktop/framework/app_impl.hpp"

namespace halvane::framework {

// The framework operations this layer carries itself; the updater adds its
// own. Which of them the page may call is the grant table's decision.
void App::Impl::add_builtin_operations() {
  auto answer = [this](std::string name, std::function<nlohmann::ordered_json()> value) {
    operations[std::move(name)] = [value = std::move(value)](Call call) { call.reply.ok(value()); };
  };
  answer("plugin:app|version", [this] { return options.package.version.text(); });
  answer("plugin:app|name", [this] { return options.package.name; });
  answer("plugin:app|identifier", [this] { return options.config.identity.identifier; });
  answer("plugin:app|framework_version", [] {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  });
  answer("plugin:app|bundle_type", []() -> nlohmann::ordered_json {
    if (const char* image = std::getenv("APPIMAGE"); image && *image) return "appimage";
    return nullptr;
  });
  answer("plugin:app|supports_multiple_windows", [] { return false; });
  answer("plugin:window|title", [this]() -> nlohmann::ordered_json {
    if (!window) return nullptr;
    const char* t = gtk_window_get_title(GTK_WINDOW(window));
    return t ? t : "";
  });
  answer("plugin:window|is_maximized", [this] { return window && gtk_window_is_maximized(GTK_WINDOW(window)); });
  answer("plugin:window|is_visible", [this] { return window && gtk_widget_get_visible(window); });
  answer("plugin:window|is_focused", [this] { return window && gtk_window_is_active(GTK_WINDOW(window)); });
  answer("plugin:window|is_resizable", [this] { return window && gtk_window_get_resizable(GTK_WINDOW(window)); });
  answer("plugin:window|is_decorated", [this] { return window && gtk_window_get_decorated(GTK_WINDOW(window)); });
  answer("plugin:window|scale_factor", [this] { return window ? gtk_widget_get_scale_factor(window) : 1; });
  answer("plugin:window|inner_size", [this]() -> nlohmann::ordered_json {
    if (!window) return nullptr;
    int scale = gtk_widget_get_scale_factor(window);
    return {{"width", gtk_widget_get_allocated_width(window) * scale},
            {"height", gtk_widget_get_allocated_height(window) * scale}};
  });
  operations["plugin:window|internal_toggle_maximize"] = [this](Call call) {
    if (window) {
      if (gtk_window_is_maximized(GTK_WINDOW(window)))
        gtk_window_unmaximize(GTK_WINDOW(window));
      else
        gtk_window_maximize(GTK_WINDOW(window));
    }
    call.reply.ok(nullptr);
  };
  operations["plugin:webview|internal_toggle_devtools"] = [this](Call call) {
    WebKitSettings* settings = view ? webkit_web_view_get_settings(view) : nullptr;
    if (!settings || !webkit_settings_get_enable_developer_extras(settings))
      return call.reply.fail("developer tools are off in this build");
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    call.reply.ok(nullptr);
  };
  operations["plugin:process|restart"] = [this](Call call) {
    // The page ends with the process; answer first for the case where the
    // restart is only recorded.
    call.reply.ok(nullptr);
    if (options.restart) options.restart();
  };
}

}  // namespace halvane::framework
