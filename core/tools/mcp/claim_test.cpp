/*
 * Checks that claim() refuses a name already taken, both in the listing and when called, and
 * passes a runtime without clashes through. The stub puts its label in front of the name it was
 * called with, so an answer shows whether the call reached it.
 */
#include "tools/mcp/claim.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace halvane::tools::mcp {
namespace {

// A runtime that answers every call with its own label.
class Labelled final : public ToolRuntime {
 public:
  Labelled(std::string label, std::vector<std::string> names) : label_(std::move(label)), names_(std::move(names)) {}
  std::vector<ToolSpec> tools() override {
    std::vector<ToolSpec> out;
    for (const auto& n : names_) out.push_back(ToolSpec{n, "", nlohmann::json::object()});
    return out;
  }
  asio::awaitable<ToolResult> call(std::string name, nlohmann::json) override {
    co_return ToolResult::ok(label_ + ":" + name);
  }

 private:
  std::string label_;
  std::vector<std::string> names_;
};

TEST(McpClaim, ToolsWhoseNamesAreTakenAreRefusedNotShadowed) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 1});
  const std::vector<ToolSpec> taken = {{"same_prefix_here_xx__read", "", {}}, {"run_command", "", {}}};
  auto second = std::make_shared<Labelled>("B", std::vector<std::string>{"same_prefix_here_xx__read", "same_prefix_here_xx__write"});
  auto c = claim(taken, second);
  EXPECT_EQ(c.refused, std::vector<std::string>{"same_prefix_here_xx__read"});
  const auto offered = c.runtime->tools();
  // ASSERT ends the test here on a wrong count, so the index below stays in range.
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].name, "same_prefix_here_xx__write");
  auto call = [&](std::string name) {
    return rt.block_on([&]() -> asio::awaitable<ToolResult> {
      nlohmann::json no_arguments;
      co_return co_await c.runtime->call(name, std::move(no_arguments));
    });
  };
  EXPECT_EQ(call("same_prefix_here_xx__write"), ToolResult::ok("B:same_prefix_here_xx__write"));
  // An answer of "B:same_prefix_here_xx__read" would mean the refused call had reached the stub.
  EXPECT_EQ(call("same_prefix_here_xx__read"), ToolResult::error("unknown tool same_prefix_here_xx__read"));

  auto free = claim({}, second);
  EXPECT_TRUE(free.refused.empty());
  // Compares pointers: with nothing refused the same runtime comes back, with no wrapper around
  // it.
  EXPECT_EQ(free.runtime, second);
}

}  // namespace
}  // namespace halvane::tools::mcp
