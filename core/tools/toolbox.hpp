#pragma once
// The tools of one chat turn: several runtimes, their specs recorded once
// when added, and each call routed to the first runtime that offered the name.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tools/tool.hpp"

namespace halvane::tools {

// Assembled by one task at the start of a turn and only read afterwards.
class Toolbox {
 public:
  // Records the runtime's specs (asked once, never refreshed) paired with its
  // index. Duplicate names are kept; the first recorded one wins calls.
  void add(ToolRuntimePtr runtime);

  // Every recorded spec in order, duplicates included.
  std::vector<ToolSpec> specs() const;

  // The first runtime whose spec has exactly this name runs the call and its
  // result or failure comes back unchanged; no such name gives the error
  // result "unknown tool <name>". The toolbox must outlive the call.
  asio::awaitable<ToolResult> call(std::string name, nlohmann::json args) const;

  const std::vector<ToolRuntimePtr>& runtimes() const { return runtimes_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<ToolRuntimePtr> runtimes_;
  std::vector<std::pair<ToolSpec, std::size_t>> entries_;
};

}  // namespace halvane::tools
