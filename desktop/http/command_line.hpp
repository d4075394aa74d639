#pragma once
// What halvane-http is started with: its command line and the token in its
// environment.
#include <filesystem>
#include <stdexcept>

#include "desktop/http/server.hpp"

namespace halvane::http {

// A command line that cannot be used; what() says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  std::filesystem::path data;
  ServerOptions server;
};

// Reads [--data DIR] [--port N] [--token-file FILE] [--web DIR]. The token
// comes from the file's first line, else from HALVANE_HTTP_TOKEN, which is
// then taken out of the environment and its text wiped, so that no process
// the server starts (run_command, plugins, coding agents) inherits it. It is
// never taken from the command line, which every user can read in ps.
// `default_data` is the data folder when --data is not given.
CommandLine read_command_line(int argc, char** argv, std::filesystem::path default_data);

}  // namespace halvane::http
