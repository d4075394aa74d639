#include "desktop/shell/startup.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/shell/opener.hpp"
#include "runtime/task.hpp"
#include "store/keychain.hpp"
#include "util/error.hpp"

namespace halvane::shell {

namespace fs = std::filesystem;

namespace {

// Creates the folder and each missing one above it for the user alone
// (0700, whatever the umask), so other users cannot even list the names and
// sizes of the records. A data folder of ours left open by an earlier
// version is closed up; folders above it that exist keep their mode.
std::error_code make_private_folders(const fs::path& folder, bool close_up) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if (close_up && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
      (void)::chmod(folder.c_str(), st.st_mode & 0700);
    return {};
  }
  if (errno != ENOENT) return {errno, std::generic_category()};
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (std::error_code ec = make_private_folders(folder.parent_path(), false)) return ec;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

// "Exists" means the metadata can be read, following links.
bool readable(const fs::path& p) {
  std::error_code ec;
  fs::file_status status = fs::status(p, ec);
  return !ec && fs::exists(status);
}

// The database's own files first, journals before the database: a database
// that moved without its write-ahead log would lose what the log holds.
int move_rank(const fs::path& name) {
  if (name == "router.db-wal" || name == "router.db-shm") return 0;
  if (name == "router.db") return 1;
  return 2;
}

// Renames `from` to `to`; across file systems, copies and then removes.
std::error_code move_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec != std::errc::cross_device_link) return ec;
  std::error_code copied;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, copied);
  if (copied) {
    std::error_code ignored;
    fs::remove_all(to, ignored);  // no half copy stays behind to block the next try
    return copied;
  }
  std::error_code ignored;
  fs::remove_all(from, ignored);
  return {};
}

struct StackWork {
  const std::function<void()>* work;
  std::exception_ptr failure;
};

void* run_stack_work(void* arg) {
  auto* w = static_cast<StackWork*>(arg);
  try {
    (*w->work)();
  } catch (...) {
    w->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

void run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  std::string refusal = "unable to create thread with " + std::to_string(stack_bytes / (1024 * 1024)) + "MiB stack";
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw Error(refusal);
  StackWork w{&work, nullptr};
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_create(&thread, &attr, &run_stack_work, &w);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw Error(refusal + ": " + std::generic_category().message(rc));
  pthread_join(thread, nullptr);
  if (w.failure) std::rethrow_exception(w.failure);
}

void migrate_data_folder(const fs::path& data, std::string_view earlier_id, std::ostream& diagnostics) {
  fs::path parent = data.parent_path();
  if (parent.empty() || parent == data) return;
  fs::path earlier = parent / fs::path(earlier_id);
  if (earlier == data) return;
  if (!readable(earlier / "router.db") || readable(data / "router.db")) return;

  (void)make_private_folders(data, true);  // ignored: the data folder is made again right after
  std::error_code ec;

  std::vector<fs::path> entries;
  fs::directory_iterator it(earlier, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // TODO(readdir-error): an entry that cannot be listed ends the listing
    // (libstdc++ stops at a readdir error, and POSIX leaves the position
    // after one unspecified), so what comes after it stays in the earlier
    // folder; what was listed before is still moved.
    if (ec) break;
    entries.push_back(it->path());
  }
  std::stable_sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return move_rank(a.filename()) < move_rank(b.filename());
  });

  for (const fs::path& entry : entries) {
    fs::path target = data / entry.filename();
    if (readable(target)) continue;
    if (std::error_code failed = move_entry(entry, target))
      diagnostics << "couldn't move " << entry.string() << " to " << target.string() << ": " << failed.message()
                  << "\n";
  }
}

std::optional<fs::path> classifier_folder(const fs::path& data, const std::optional<fs::path>& resources) {
  if (readable(data / "vorla" / "router.onnx")) return data / "vorla";
  if (resources && readable(*resources / "vorla" / "router.onnx")) return *resources / "vorla";
  return std::nullopt;
}

std::optional<fs::path> default_resource_folder() {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !program.has_parent_path()) return std::nullopt;
  return program.parent_path();
}

std::shared_ptr<AppState> setup(runtime::Runtime& runtime, SetupOptions options) {
  std::ostream& diagnostics = options.diagnostics ? *options.diagnostics : std::cerr;
  fs::path data = options.data_folder.empty() ? default_data_folder() : options.data_folder;

  migrate_data_folder(data, options.earlier_id, diagnostics);

  if (std::error_code ec = make_private_folders(data, true))
    throw Error("cannot create the data folder " + data.string() + ": " + ec.message());

  std::optional<fs::path> models = classifier_folder(data, options.resource_folder);

  std::shared_ptr<keychain::SecretStore> secrets = options.secrets;
  if (!secrets) secrets = std::make_shared<keychain::Keychain>(std::string(keyring_service));

  engine::EngineOptions engine_options = options.engine;
  engine::Engine engine = runtime.block_on([data, models, secrets, engine_options]() {
    return engine::Engine::open(data, models, secrets, engine_options);
  });

  if (options.start_scheduler) {
    auto start = std::move(options.start_scheduler);
    runtime.spawn([start, engine]() -> asio::awaitable<void> { co_await start(engine); });
  }

  auto state = std::make_shared<AppState>();
  state->engine = engine;
  state->opener = system_opener();
  state->executor = runtime.executor();
  return state;
}

int report_setup_failure(const std::exception& error, std::ostream& err) {
  err << "halvane: start-up failed: " << error_text(error) << "\n";
  return setup_failure_status;
}

}  // namespace halvane::shell
