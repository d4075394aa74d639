#pragma once
// The engine's shared state behind its handle. Only the engine's own
// sources (and tests) include this; everyone else uses Engine's members.
//
// Lock rules. Each mutable field sits behind a lock of its own, and no
// operation holds two of them at once, with one exception named below.
// - `store`: an asynchronous mutex held for one short batch of store calls;
//   never across a model call, an event send, a network wait or a call to
//   the keyring.
// - `secrets`: no lock; its calls may wait on the session bus (an unlock
//   prompt), so they run on the blocking pool under no lock of the engine.
// - `configs`, `settings`, `models_cache`, `failures`: read-write locks held
//   for one read or one replacement; never across a network wait, except
//   that a model listing holds `registry` for reading for its whole run, so
//   a reload of the connections waits for a listing in progress.
// - `reloading`: held for a whole reload of the connections (the exception:
//   a reload takes `configs`, `store` and `registry`, one after another,
//   while holding it), so an earlier list never overtakes a later one.
// - `running_plugins`: a plain mutex over the slots for one lookup; each
//   slot's own asynchronous lock is held through a whole server start, its
//   handshake included.
// - `login`, `approvals`, `running_routines`, `routine_tasks`: plain mutexes
//   (Guarded) held for one update, never across a wait.
// - `compacting`: one asynchronous lock per chat, held while a turn cuts its
//   chat's history into chunks. Turns themselves take no lock of the chat.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/chat_locks.hpp"
#include "engine/engine.hpp"
#include "engine/guarded.hpp"
#include "runtime/mutex.hpp"
#include "runtime/rw_lock.hpp"

namespace halvane::engine {

// The listed models with their routing features worked out, so a decision
// over them does only the work that depends on the request. Readers share
// the table; a new listing replaces it whole.
struct ModelsCache {
  ModelsCache() = default;
  ModelsCache(std::chrono::steady_clock::time_point at, std::shared_ptr<const router::ModelTable> t)
      : listed_at(at), table(std::move(t)) {}
  std::optional<std::chrono::steady_clock::time_point> listed_at;
  std::shared_ptr<const router::ModelTable> table;
};

struct FailureEntry {
  std::chrono::steady_clock::time_point at;
  std::string error;
};

// The cloud sign-in in progress, if any, and the last one's error.
struct OrvixLogin {
  std::optional<std::string> error;
  std::optional<runtime::AbortHandle> task;
  // Counts sign-ins and cancels: a task records its error only while it is
  // still the latest attempt.
  std::uint64_t attempt = 0;
};

struct Inner {
  Inner(store::Store store, std::shared_ptr<keychain::SecretStore> secrets,
        std::vector<providers::ProviderConfig> configs, std::shared_ptr<const providers::Registry> registry,
        types::Settings settings, std::shared_ptr<const router::Router> router, std::filesystem::path workspaces_root,
        std::shared_ptr<const Clock> clock, providers::RegistryOptions registry_options);

  // Held for one short batch of store calls only.
  runtime::Mutex<store::Store> store;
  // Safe to share; its calls may wait on the session bus, so they run on the
  // blocking pool.
  const std::shared_ptr<keychain::SecretStore> secrets;
  // The connections in stored order, never with their keys.
  runtime::RwLock<std::vector<providers::ProviderConfig>> configs;
  // Replaced whole by reload_providers. A model listing holds the read lock
  // for its whole run, so a reload waits for it.
  runtime::RwLock<std::shared_ptr<const providers::Registry>> registry;
  runtime::RwLock<std::shared_ptr<const types::Settings>> settings;
  runtime::RwLock<ModelsCache> models_cache;
  // Built once at open and never replaced, so it needs no lock: readers
  // share the pointer.
  const std::shared_ptr<const router::Router> router;
  runtime::RwLock<std::unordered_map<types::ModelRef, FailureEntry>> failures;
  // Ids of the routines whose run is in progress.
  Guarded<std::set<std::string>> running_routines;
  Guarded<RoutineTasks> routine_tasks;
  // Set once at open.
  RoutineTurn routine_turn;
  std::chrono::milliseconds routine_time_limit = default_routine_time_limit;
  const std::filesystem::path workspaces_root;
  Guarded<OrvixLogin> login;
  // Tool calls waiting for the user's answer.
  Guarded<PendingApprovals> approvals;
  // Compaction of one chat runs one turn at a time, so two turns never cut
  // the same messages into chunks twice. Turns themselves take no lock of
  // the chat.
  ChatLocks compacting;
  // Names each turn's approvals apart from every other turn's.
  std::atomic<std::uint64_t> turn_serial{0};

  const std::shared_ptr<const Clock> clock;
  const providers::RegistryOptions registry_options;
  // Where a rescan looks, as the first start did; set once at open.
  providers::AutodetectOptions autodetect;
  // Bumped with every registry swap: a listing that began on an older
  // registry never writes its result into the cache.
  std::atomic<std::uint64_t> registry_generation{0};
  // Held for a whole reload of the connections, so an earlier list never
  // overtakes a later one on its way to the database and the registry.
  runtime::Mutex<> reloading;
  // Plugin servers by plugin id, each started once and shared by every turn.
  // (Its `limits` are shortened only by tests.)
  RunningPlugins running_plugins;
};

}  // namespace halvane::engine
