#pragma once
// The grant check for framework operations: a call runs only when the table
// grants it to the calling window from the caller's origin.
#include <optional>
#include <string>
#include <string_view>

#include "desktop/context/grants.hpp"

namespace halvane::framework {

struct Caller {
  bool local = false;   // the page is served by the application itself
  std::string url;      // the page's address
  std::string window;   // label of the calling window
  std::string webview;  // label of the calling web view
};

// Glob match with "*" (any run) and "?" (one character).
bool glob_match(std::string_view pattern, std::string_view text);

// Nothing when `name` may run for `caller`; otherwise the refusal text.
std::optional<std::string> refusal(const context::GrantTable& table, std::string_view name, const Caller& caller);

}  // namespace halvane::framework
