#pragma once
// Which framework operations ("plugin:" + module + "|" + operation) the web
// UI may call, resolved at build time from the one capability of the main
// window. The application's own commands stand outside the table.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvane::context {

struct Grant {
  // true: content the application serves itself; otherwise the remote
  // address patterns below.
  bool local = true;
  std::vector<std::string> remote_urls;
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of webview labels
  std::optional<std::string> scope;
};

struct GrantTable {
  // Sorted by name; each name once.
  std::vector<std::pair<std::string, std::vector<Grant>>> allowed;
  std::vector<std::pair<std::string, std::vector<Grant>>> denied;
};

GrantTable app_grants();

}  // namespace halvane::context
