#include "desktop/shell/launch.hpp"

#include <exception>
#include <iostream>
#include <utility>

#include "runtime/runtime.hpp"
#include "util/error.hpp"

namespace halvane::shell {

int launch(WindowLayer& window, SetupOptions options, std::ostream* err) {
  std::ostream& out = err ? *err : std::cerr;
  window.prepare_environment();

  try {
    run_with_stack(context_stack_bytes, [&] { window.build_context(); });
  } catch (const std::exception& e) {
    out << "halvane: cannot build the application context: " << error_text(e) << "\n";
    return context_failure_status;
  }

  // Lives until the process ends: any stream still running stops with it.
  runtime::Runtime runtime;
  std::shared_ptr<AppState> started;
  auto hook = [&]() -> std::shared_ptr<AppState> {
    try {
      started = setup(runtime, options);
    } catch (const std::exception&) {
      std::throw_with_nested(SetupFailed("start-up failed"));
    }
    // From the hook's own thread, never from a task of the runtime: starting
    // the scheduler on one of its own threads can wait on itself.
    started->engine.start_scheduler(runtime.executor());
    return started;
  };
  // The window has closed: the scheduler and any routine run are stopped
  // and awaited, so none is cut off at a random point when the process ends.
  auto stop = [&] {
    if (!started) return;
    engine::Engine engine = started->engine;
    try {
      runtime.block_on([engine] { return engine.stop_scheduler(); });
    } catch (const std::exception& e) {
      out << "halvane: stopping the routines: " << error_text(e) << "\n";
    }
  };
  try {
    window.run(hook);
  } catch (const SetupFailed& e) {
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
      return report_setup_failure(cause, out);
    }
    return report_setup_failure(e, out);
  } catch (const std::exception& e) {
    stop();
    out << "error while running the app: " << error_text(e) << "\n";
    return 1;
  }
  stop();
  return 0;
}

}  // namespace halvane::shell
