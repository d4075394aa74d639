#include "desktop/framework/grants.hpp"

#include <algorithm>

namespace halvane::framework {

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

using Entries = std::vector<std::pair<std::string, std::vector<context::Grant>>>;

const std::vector<context::Grant>* find(const Entries& entries, std::string_view name) {
  auto it = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  if (it == entries.end() || it->first != name) return nullptr;
  return &it->second;
}

bool context_matches(const context::Grant& g, const Caller& c) {
  if (g.local) return c.local;
  if (c.local) return false;
  return std::any_of(g.remote_urls.begin(), g.remote_urls.end(),
                     [&](const std::string& p) { return glob_match(p, c.url); });
}

bool label_matches(const context::Grant& g, const Caller& c) {
  auto any = [](const std::vector<std::string>& patterns, const std::string& label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, label); });
  };
  return any(g.windows, c.window) || any(g.webviews, c.webview);
}

}  // namespace

std::optional<std::string> refusal(const context::GrantTable& table, std::string_view name, const Caller& caller) {
  std::string refused = std::string(name) + " not allowed: the window \"" + caller.window + "\" holds no grant for it";
  if (const auto* denied = find(table.denied, name))
    for (const auto& g : *denied)
      if (context_matches(g, caller)) return refused;
  if (const auto* allowed = find(table.allowed, name))
    for (const auto& g : *allowed)
      if (context_matches(g, caller) && label_matches(g, caller)) return std::nullopt;
  return refused;
}

}  // namespace halvane::framework
