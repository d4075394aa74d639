#pragma once
// The names under which the application keeps its data and its secrets.
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace halvane::shell {

// Names the per-user data folder.
inline constexpr std::string_view application_id = "dev.halvane.Halvane";
// What earlier versions called themselves: it names their data folder,
// beside the current one, and stays the keyring service under which every
// secret is kept.
inline constexpr std::string_view earlier_application_id = "dev.halvane.router";
inline constexpr std::string_view keyring_service = earlier_application_id;

// $XDG_DATA_HOME (else ~/.local/share) joined with the application id.
inline std::filesystem::path default_data_folder() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
    base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = std::filesystem::path(home) / ".local" / "share";
  else
    base = std::filesystem::current_path();
  return base / application_id;
}

}  // namespace halvane::shell
