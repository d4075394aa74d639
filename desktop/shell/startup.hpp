#pragma once
// The start of the process up to the window: the environment, the data
// folder and its one-time move from the earlier folder, the classifier
// model folder, the keyring, the engine, the routine scheduler and the
// shell's state. The window layer calls setup() from its start-up hook and
// registers the state it returns before it serves the first IPC call.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "desktop/shell/app_state.hpp"
#include "desktop/shell/identity.hpp"
#include "engine/engine.hpp"
#include "runtime/runtime.hpp"
#include "store/secret_store.hpp"

namespace halvane::shell {

// The application context is built on a thread with a stack of its own;
// when that fails the process ends with this status.
inline constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;
inline constexpr int context_failure_status = 101;
// The status of a start-up whose hook failed (the engine did not open).
inline constexpr int setup_failure_status = 1;

// Runs `work` on a thread of its own with a stack of `stack_bytes`, waits
// for it and rethrows what it threw. Throws "unable to create thread with
// 8MiB stack" (with the size asked for) when the thread cannot start.
void run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

// Moves the entries of the earlier folder (`earlier_id` beside `data`) into
// `data`, once: only while the earlier folder holds "router.db" and `data`
// does not. An entry whose name `data` already has stays where it is; one
// that cannot be moved is reported on `diagnostics` and the others still
// move. The database's journal files go before the database itself, and a
// move across file systems copies and then removes.
void migrate_data_folder(const std::filesystem::path& data, std::string_view earlier_id, std::ostream& diagnostics);

// "vorla" in the data folder when it holds "router.onnx", else "vorla" in
// the resource folder on the same terms, else none.
std::optional<std::filesystem::path> classifier_folder(const std::filesystem::path& data,
                                                       const std::optional<std::filesystem::path>& resources);

// The folder of the running program, where its resources lie.
std::optional<std::filesystem::path> default_resource_folder();

struct SetupOptions {
  // The per-user data folder; default_data_folder() when empty.
  std::filesystem::path data_folder;
  std::optional<std::filesystem::path> resource_folder;
  std::string earlier_id = std::string(earlier_application_id);
  // A Keychain on the keyring service when empty.
  std::shared_ptr<keychain::SecretStore> secrets;
  engine::EngineOptions engine;
  // Starts the routine scheduler, run as a detached task once the engine is
  // open; no scheduler when empty.
  std::function<asio::awaitable<void>(engine::Engine)> start_scheduler;
  // Where the migration reports an entry it could not move.
  std::ostream* diagnostics = nullptr;  // standard error when null
};

// The start-up hook's work, in order; blocks the calling thread (not one of
// the runtime's) until the engine is open. Throws with the error text of the
// step that failed.
std::shared_ptr<AppState> setup(runtime::Runtime& runtime, SetupOptions options);

// Writes why the start-up failed to `err` and gives the exit status.
int report_setup_failure(const std::exception& error, std::ostream& err);

}  // namespace halvane::shell
