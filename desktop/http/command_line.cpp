/*
 * Turns the program's arguments and one environment variable into the server's start settings,
 * throwing UsageError for input it cannot use. The variable is taken before the first option is
 * looked at, so it is gone even when an option is then refused. Options apply from left to right,
 * and a repeated one overwrites the earlier value.
 */
#include "desktop/http/command_line.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace halvane::http {

namespace fs = std::filesystem;

namespace {

constexpr const char* token_variable = "HALVANE_HTTP_TOKEN";

// The variable's text is wiped where it lies before it is removed: the
// removal alone leaves the bytes in memory.
std::string take_token_variable() {
  char* value = std::getenv(token_variable);
  if (!value) return {};
  std::string token = value;
  // The copy in `token` has to come first, as the loop destroys the text. Writing through volatile
  // keeps the compiler from dropping stores that nothing reads.
  volatile char* bytes = value;
  for (std::size_t i = 0; bytes[i]; ++i) bytes[i] = 'x';
  ::unsetenv(token_variable);
  return token;
}

std::string read_token_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError("cannot read the token file " + file.string() + ": " + std::strerror(errno));
  std::string line;
  // getline removes only the newline, so a file with Windows line ends leaves a '\r' for the loop
  // to trim.
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (line.empty()) throw UsageError("the token file " + file.string() + " holds no token on its first line");
  return line;
}

}  // namespace

CommandLine read_command_line(int argc, char** argv, fs::path default_data) {
  CommandLine out;
  out.data = std::move(default_data);
  out.server.token = take_token_variable();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves `i` onto the value, so that the loop continues behind it.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--data") {
      out.data = value();
    } else if (arg == "--port") {
      std::string v = value();
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      // strtol also stops at the terminator of an empty string, hence the separate test. For "80x"
      // `end` stays on the x.
      if (v.empty() || *end || p < 0 || p > 65535) throw UsageError("not a port: " + v);
      out.server.port = static_cast<std::uint16_t>(p);
    } else if (arg == "--token-file") {
      out.server.token = read_token_file(value());
    } else if (arg == "--token") {
      throw UsageError("--token is gone: a command line is readable by every user; use --token-file FILE or " +
                       std::string(token_variable));
    } else if (arg == "--web") {
      out.server.web_root = fs::path(value());
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  return out;
}

}  // namespace halvane::http
