#include "desktop/shell/launch.hpp"

#include <exception>
#include <iostream>
#include <utility>

#include "runtime/runtime.hpp"
#include "util/error.hpp"

namespace halvane::shell {

int launch(WindowLayer& window, SetupOptions options, std::ostream* err) {
  std::ostream& out = err ? *err : std::cerr;
  prepare_environment();

  try {
    run_with_stack(context_stack_bytes, [&] { window.build_context(); });
  } catch (const std::exception& e) {
    out << "halvane: cannot build the application context: " << error_text(e) << "\n";
    return context_failure_status;
  }

  // Lives until the process ends: the scheduler and any stream still running
  // stop with it, nothing is awaited.
  runtime::Runtime runtime;
  auto hook = [&]() -> std::shared_ptr<AppState> {
    try {
      return setup(runtime, options);
    } catch (const std::exception&) {
      std::throw_with_nested(SetupFailed("start-up failed"));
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
    out << "error while running the app: " << error_text(e) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace halvane::shell
