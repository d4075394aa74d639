#pragma once
// The process from its entry to the end of the window's event loop. The
// window layer (GTK, WebKit, the single-instance check) sits behind
// WindowLayer, so the order of start-up and its exit statuses are the
// shell's own and run without a display. desktop/main.cpp is
//
//   int main() { return halvane::shell::launch(the_window_layer); }
#include <functional>
#include <iosfwd>
#include <memory>

#include "desktop/shell/app_state.hpp"
#include "desktop/shell/startup.hpp"

namespace halvane::shell {

class WindowLayer {
 public:
  virtual ~WindowLayer() = default;
  // Sets what the window's libraries read from the environment as they
  // start. Called first, before any thread starts.
  virtual void prepare_environment() = 0;
  // Builds the application context (configuration, embedded assets,
  // grants) and keeps it for run(). Called on a thread with an 8 MiB stack.
  virtual void build_context() = 0;
  // Registers the plugins (single instance first: a second launch hands its
  // arguments to the first and returns here at once), then runs the event
  // loop. It calls `setup` once, on a thread that is not one of the
  // runtime's (the desktop window runs it beside building and showing the
  // window), and registers the state it returns for the IPC calls, which
  // wait for it; a `setup` that throws ends the start-up and run() rethrows.
  // Returns when the main window has closed, after `setup` has returned.
  virtual void run(const std::function<std::shared_ptr<AppState>()>& setup) = 0;
};

// The failure of the start-up hook, as run() passes it on.
class SetupFailed : public Error {
 public:
  using Error::Error;
};

// The start: environment, context on its own thread (exit 101 when it
// cannot be built), then the window with setup() as its hook, which also
// starts the routine scheduler. Once the window has closed the scheduler is
// stopped and its runs are awaited. Gives the exit status; messages go to
// `err` (standard error when null).
int launch(WindowLayer& window, SetupOptions options = {}, std::ostream* err = nullptr);

}  // namespace halvane::shell
