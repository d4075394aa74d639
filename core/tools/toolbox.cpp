/*
 * Flattens the tools of several runtimes into one ordered list in which each spec keeps the
 * position of its runtime, so a call is a linear search by name and one indexed lookup.
 */
#include "tools/toolbox.hpp"

namespace halvane::tools {

void Toolbox::add(ToolRuntimePtr runtime) {
  // This is the slot the runtime is about to fill, so it must be read before the push.
  const std::size_t index = runtimes_.size();
  for (auto& spec : runtime->tools()) entries_.emplace_back(std::move(spec), index);
  runtimes_.push_back(std::move(runtime));
}

std::vector<ToolSpec> Toolbox::specs() const {
  std::vector<ToolSpec> out;
  out.reserve(entries_.size());
  for (const auto& [spec, index] : entries_) out.push_back(spec);
  return out;
}

asio::awaitable<ToolResult> Toolbox::call(std::string name, nlohmann::json args) const {
  for (const auto& [spec, index] : entries_) {
    if (spec.name != name) continue;
    // Held here so the runtime stays alive however the call ends.
    ToolRuntimePtr runtime = runtimes_[index];
    co_return co_await runtime->call(std::move(name), std::move(args));
  }
  co_return ToolResult::error("unknown tool " + name);
}

}  // namespace halvane::tools
