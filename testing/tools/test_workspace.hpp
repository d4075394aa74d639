#pragma once
// A workspace in a temp folder with a folder beside it that tools must never
// reach, and a runtime to call the tools on.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "testing/temp_dir.hpp"
#include "tools/local_tools.hpp"

namespace halvane::tools {

// What the tools print where they stop short of the whole.
inline const std::string ellipsis = "\xE2\x80\xA6";

class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest()
      : base_(std::filesystem::canonical(dir_.path())),
        ws(base_ / "ws"),
        outside(base_ / "outside"),
        rt(runtime::RuntimeOptions{.worker_threads = 2}) {
    std::filesystem::create_directories(outside);
    tools = LocalTools::create(ws, true, false);
  }

  // Writes a file below the workspace (parents created).
  std::filesystem::path put(const std::string& rel, std::string_view content) {
    return dir_.write(std::filesystem::path("ws") / rel, content);
  }
  std::string content(const std::string& rel) { return dir_.read(std::filesystem::path("ws") / rel); }
  void link(const std::string& rel, const std::filesystem::path& target) {
    std::filesystem::create_symlink(target, ws / rel);
  }

  ToolResult call(const std::string& name, nlohmann::json args, const std::shared_ptr<LocalTools>& on = {}) {
    auto runtime = on ? on : tools;
    return rt.block_on([&]() -> asio::awaitable<ToolResult> { co_return co_await runtime->call(name, args); });
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path base_;

 protected:
  std::filesystem::path ws;
  std::filesystem::path outside;
  runtime::Runtime rt;
  std::shared_ptr<LocalTools> tools;
};

}  // namespace halvane::tools
