#pragma once
// The application's fixed configuration: who it is, its one window, the
// policy its pages are served under, where the UI is built from, how it is
// packaged and the updater's settings. Compiled in; nothing changes it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace halvane::context {

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string text() const;
};

// Parses "MAJOR.MINOR.PATCH"; throws on anything else.
Version parse_version(const std::string& text);

struct Identity {
  std::string product_name;
  std::string main_binary_name;
  Version version;
  std::string identifier;  // reverse-DNS; names the data folder
};

struct Window {
  std::string label;
  std::string url;  // an application page, served from the embedded assets
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::optional<int> max_width, max_height;
  std::optional<int> x, y;
  bool center = false;
  bool create = true, resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false, visible = true, focus = true, focusable = true;
  bool decorations = true, shadow = true, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool drag_drop_enabled = true, zoom_hotkeys_enabled = false, incognito = false;
  std::optional<bool> devtools;  // unset: the framework decides
  bool browser_extensions_enabled = false, allow_link_preview = true, general_autofill_enabled = true;
};

struct Security {
  std::string csp;  // applied to every page served
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
};

// A parsed URL of the development server.
struct Url {
  std::string scheme, host;
  std::uint16_t port = 0;
  std::string path;
};
Url parse_url(const std::string& text);

struct Build {
  Url dev_url;
  std::string frontend_dist;
};

struct Bundle {
  bool active = true;
  std::string targets;  // "all"
  std::vector<std::string> icons;
  std::string license;
};

struct Config {
  Identity identity;
  std::vector<Window> windows;
  Security security;
  bool tray_icon = false;
  bool global_script_object = false;
  bool register_gtk_application_id = false;
  Build build;
  Bundle bundle;
  nlohmann::ordered_json plugins;  // plugin name to its settings
};

struct Package {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// The scheme, host and http form under which the framework answers pages
// and IPC requests.
inline constexpr const char* app_scheme = "halvane";
inline constexpr const char* app_host = "localhost";
inline constexpr const char* ipc_origin = "http://ipc.localhost";

Config app_config();
Package package_info();

}  // namespace halvane::context
