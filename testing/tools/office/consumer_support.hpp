#pragma once
// What the tests that hand office files to real readers share: running a
// command, finding LibreOffice and Debian's Python, converting files with a
// LibreOffice profile of the test's own, and reading a file whole.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "testing/python.hpp"
#include "testing/temp_dir.hpp"

namespace halvane::office::consumers {

namespace fs = std::filesystem;
using halvane::testing::TempDir;

inline const std::string testdata = std::string(HALVANE_SOURCE_DIR) + "/core/tools/office/testdata/";

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command; returns its standard output, failing the test on a
// non-zero exit.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out.substr(0, 2000);
  return out;
}

inline std::string find_program(std::initializer_list<const char*> names) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::vector<std::string> folders;
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty()) folders.push_back(d);
  folders.push_back("/usr/bin");
  for (const char* name : names)
    for (const auto& d : folders)
      if (::access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
  return "";
}

using halvane::testing::python3;

// Converts the documents with LibreOffice into `format` ("txt:Text", "pdf"),
// with a profile of this test's own so that parallel runs do not meet.
inline fs::path convert(const TempDir& dir, const std::string& format, const std::vector<fs::path>& docs) {
  std::string soffice = find_program({"soffice", "libreoffice"});
  if (soffice.empty()) {
    ADD_FAILURE() << "LibreOffice (soffice) not found: scripts/setup installs LibreOffice (writer, calc and impress)";
    return {};
  }
  fs::path out = dir / ("out-" + format.substr(0, format.find(':')));
  std::string cmd = quote(soffice) + " --headless --norestore -env:UserInstallation=file://" +
                    (dir / "profile").string() + " --convert-to " + quote(format) + " --outdir " + quote(out.string());
  for (const auto& d : docs) cmd += " " + quote(d.string());
  run("HOME=" + quote(dir.path().string()) + " " + cmd + " 2>&1");
  return out;
}

inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << p;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace halvane::office::consumers
