/*
 * Feeds made-up argument lists to read_command_line and checks the settings, the exact error texts
 * and what a child process still sees of the token variable. Each test sets that variable first,
 * and its first read() takes it away again.
 */
#include "desktop/http/command_line.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/engine/test_engine.hpp"
#include "testing/temp_dir.hpp"

namespace halvane::http {
namespace {

using engine::test::EnvVar;

CommandLine read(std::vector<std::string> args) {
  // The parser starts at index 1, so a program name has to fill index 0. It goes in before the
  // pointers are collected, because an insertion moves the strings.
  args.insert(args.begin(), "halvane-http");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return read_command_line(static_cast<int>(argv.size()), argv.data(), "/default/data");
}

// What a child process started now finds in the variable.
std::string child_sees_token() {
  // The shell's `-unset` default applies only to a variable that is not set. One that was merely
  // emptied would print nothing, so the two cases stay apart.
  FILE* child = ::popen("printf %s \"${HALVANE_HTTP_TOKEN-unset}\"", "r");
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, child)) out.append(buf, n);
  ::pclose(child);
  return out;
}

TEST(CommandLine, TheTokenVariableIsReadOnceAndNoChildInheritsIt) {
  EnvVar token("HALVANE_HTTP_TOKEN", "from-the-environment");
  CommandLine c = read({"--port", "8787"});
  EXPECT_EQ(c.server.token, "from-the-environment");
  EXPECT_EQ(c.server.port, 8787);
  EXPECT_EQ(c.data, "/default/data");
  EXPECT_EQ(std::getenv("HALVANE_HTTP_TOKEN"), nullptr);
  EXPECT_EQ(child_sees_token(), "unset");
}

TEST(CommandLine, TheTokenFileReplacesTheTokenOnTheCommandLine) {
  EnvVar token("HALVANE_HTTP_TOKEN", "from-the-environment");
  testing::TempDir dir;
  auto file = dir.write("token", "from-the-file\r\nsecond line\n");
  CommandLine c = read({"--token-file", file.string(), "--data", "/d", "--web", "/w"});
  EXPECT_EQ(c.server.token, "from-the-file");
  EXPECT_EQ(c.data, "/d");
  EXPECT_EQ(c.server.web_root, std::filesystem::path("/w"));
  EXPECT_EQ(child_sees_token(), "unset");

  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  // A lone newline opens and reads well but gives an empty first line, which is a different error
  // from the missing file's.
  const auto empty = dir.write("empty", "\n");
  const Case refused[] = {
      {{"--token", "on-the-command-line"},
       "--token is gone: a command line is readable by every user; use --token-file FILE or HALVANE_HTTP_TOKEN"},
      {{"--token-file", empty.string()}, "the token file " + empty.string() + " holds no token on its first line"},
      {{"--token-file", (dir / "missing").string()},
       "cannot read the token file " + (dir / "missing").string() + ": No such file or directory"},
      {{"--token-file"}, "--token-file needs a value"},
      {{"--port", "65536"}, "not a port: 65536"},
      {{"--port", ""}, "not a port: "},
      {{"--verbose"}, "unknown option --verbose"},
  };
  for (const auto& r : refused) {
    try {
      read(r.args);
      // Reached only when read() did not throw. An exception of another type is not caught here
      // and fails the test too.
      ADD_FAILURE() << "accepted " << r.args[0];
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), r.problem);
    }
  }
}

}  // namespace
}  // namespace halvane::http
