#include "desktop/context/grants.hpp"

#include <algorithm>
#include <string_view>

namespace halvane::context {

namespace {

struct Module {
  std::string_view name;
  std::vector<std::string_view> operations;
};

// The core's default sets, the updater's default set and the process
// plugin's restart alone: exit and everything of the opener stay out.
const std::vector<Module>& granted_modules() {
  static const std::vector<Module> modules = {
      {"app",
       {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                  "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                  "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                  "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                  "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                  "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                  "scale_factor",       "scene_identifier",   "theme",           "title"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"process", {"restart"}},
  };
  return modules;
}

}  // namespace

GrantTable app_grants() {
  GrantTable table;
  Grant main_window;
  main_window.local = true;
  main_window.windows = {"main"};
  for (const Module& m : granted_modules())
    for (std::string_view op : m.operations)
      table.allowed.emplace_back("plugin:" + std::string(m.name) + "|" + std::string(op),
                                 std::vector<Grant>{main_window});
  std::sort(table.allowed.begin(), table.allowed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return table;
}

}  // namespace halvane::context
