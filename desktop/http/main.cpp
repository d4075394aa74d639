// halvane-http: the HTTP twin of the desktop shell, for driving and testing
// the back end from outside the desktop window. Never started by the
// application itself.
//
//   halvane-http [--data DIR] [--port N] [--token-file FILE] [--web DIR]
//
// The first line of output is the address, the second the bearer token.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "desktop/http/command_line.hpp"
#include "desktop/http/server.hpp"
#include "desktop/shell/identity.hpp"
#include "desktop/shell/startup.hpp"
#include "runtime/runtime.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;
using namespace halvane;

namespace {

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "halvane-http: " << problem << "\n"
            << "usage: halvane-http [--data DIR] [--port N] [--token-file FILE] [--web DIR]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  http::CommandLine command;
  try {
    command = http::read_command_line(argc, argv, shell::default_data_folder());
  } catch (const http::UsageError& e) {
    usage(e.what());
  }
  fs::path data = command.data;
  http::ServerOptions options = command.server;

  // SIGINT and SIGTERM are taken by sigwait below, on no other thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  log::set_sink([](const log::Event& e) { std::cerr << e.message << "\n"; });

  try {
    runtime::Runtime rt;
    shell::SetupOptions start;
    start.data_folder = data;
    start.resource_folder = shell::default_resource_folder();
    auto state = shell::setup(rt, std::move(start));
    // Routines run when due for as long as the server does, from once
    // start-up is done.
    state->engine.start_scheduler(rt.executor());

    http::Server server(state, options);
    std::cout << server.address() << "\n" << "token: " << server.token() << "\n" << std::flush;
    server.start();
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.stop();
    engine::Engine engine = state->engine;
    rt.block_on([engine] { return engine.stop_scheduler(); });
  } catch (const std::exception& e) {
    std::cerr << "halvane-http: " << error_text(e) << "\n";
    return 1;
  }
  return 0;
}
