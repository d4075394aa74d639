// The environment the window's libraries start with, and what of it the
// programs the tools start inherit.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/framework/app.hpp"
#include "runtime/child_process.hpp"
#include "runtime/runtime.hpp"
#include "testing/env_var.hpp"

namespace halvane::framework {
namespace {

using halvane::testing::EnvVar;

TEST(StartupEnvironment, DmabufSwitchIsSetOnlyWhenUnset) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "1"}, {"0", "0"}, {"", ""}, {"1", "1"}};
  for (const auto& [before, after] : cases) {
    EnvVar var("WEBKIT_DISABLE_DMABUF_RENDERER", before);
    prepare_environment();
    const char* value = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value, after);
  }
}

// GDK's GL probe is skipped only while WebKit's DMABuf renderer is off, and
// never against the user's own GDK_GL.
TEST(StartupEnvironment, GdkGlIsDisabledOnlyWithTheDmabufRendererOffAndWhenUnset) {
  struct Case {
    std::optional<std::string> dmabuf, gl_before;
    std::optional<std::string> gl_after;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "disable"}, {"1", std::nullopt, "disable"}, {"0", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},        {std::nullopt, "", ""},         {std::nullopt, "always", "always"},
  };
  for (const Case& c : cases) {
    EnvVar dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", c.dmabuf);
    EnvVar gl("GDK_GL", c.gl_before);
    prepare_environment();
    const char* value = std::getenv("GDK_GL");
    EXPECT_EQ(value ? std::optional<std::string>(value) : std::nullopt, c.gl_after)
        << "dmabuf " << c.dmabuf.value_or("(unset)") << ", GDK_GL " << c.gl_before.value_or("(unset)");
  }
}

// The GDK_GL the program set for itself stays out of the programs its tools
// start; one the user set reaches them.
TEST(StartupEnvironment, ChildrenKeepTheUsersGdkGlButNotTheProgramsOwn) {
  runtime::Runtime rt;
  const auto childs_gdk_gl = [&rt] {
    return rt.block_on([]() -> asio::awaitable<std::string> {
      runtime::ChildOptions options;
      options.program = "sh";
      options.args = {"-c", "echo \"${GDK_GL-unset}\""};
      options.stderr_mode = runtime::Stdio::null;
      auto here = co_await asio::this_coro::executor;
      auto child = runtime::ChildProcess::spawn(here, std::move(options));
      auto line = co_await child.stdout_pipe()->read_line();
      co_await child.wait();
      co_return line.value_or("(nothing)");
    });
  };
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"always", "always"}, {std::nullopt, "unset"}};
  for (const auto& [users, childs] : cases) {
    EnvVar dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
    EnvVar gl("GDK_GL", users);
    prepare_environment();
    EXPECT_EQ(childs_gdk_gl(), childs) << "GDK_GL " << users.value_or("(unset)");
  }
}

}  // namespace
}  // namespace halvane::framework
