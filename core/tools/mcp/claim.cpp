/*
 * Compares a runtime's tool names with those already offered and hides the clashing ones behind a
 * wrapper that filters both the listing and the calls.
 */
#include "tools/mcp/claim.hpp"

namespace halvane::tools::mcp {
namespace {

// A runtime seen without some of its tools; calls of those never reach it.
class Without final : public ToolRuntime {
 public:
  Without(ToolRuntimePtr inner, std::set<std::string> hidden) : inner_(std::move(inner)), hidden_(std::move(hidden)) {}

  std::vector<ToolSpec> tools() override {
    std::vector<ToolSpec> out = inner_->tools();
    // Filters a fresh listing each time, but by the names fixed when claim() ran.
    std::erase_if(out, [this](const ToolSpec& s) { return hidden_.contains(s.name); });
    return out;
  }

  asio::awaitable<ToolResult> call(std::string name, nlohmann::json args) override {
    if (hidden_.contains(name)) co_return ToolResult::error("unknown tool " + name);
    // This copy lives in the coroutine frame, so the inner runtime stays alive even if the wrapper
    // is dropped during the await.
    auto inner = inner_;
    co_return co_await inner->call(std::move(name), std::move(args));
  }

 private:
  ToolRuntimePtr inner_;
  std::set<std::string> hidden_;
};

}  // namespace

Claim claim(const std::vector<ToolSpec>& taken, ToolRuntimePtr runtime) {
  std::set<std::string> names;
  for (const auto& s : taken) names.insert(s.name);
  Claim out;
  std::set<std::string> hidden;
  for (const auto& s : runtime->tools())
    if (names.contains(s.name)) {
      out.refused.push_back(s.name);
      hidden.insert(s.name);
    }
  out.runtime = hidden.empty() ? std::move(runtime) : std::make_shared<Without>(std::move(runtime), std::move(hidden));
  return out;
}

}  // namespace halvane::tools::mcp
