#pragma once
// One asynchronous lock per chat, made on first use and forgotten once no
// one holds or waits for it: two turns on one chat take turns at what must
// not interleave (compacting its history) while other chats go on.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "engine/guarded.hpp"
#include "runtime/mutex.hpp"

namespace halvane::engine {

class ChatLocks {
 public:
  // Held until dropped; keeps its chat's lock alive.
  class Held {
   public:
    Held(std::shared_ptr<runtime::Mutex<>> mutex, runtime::MutexGuard<std::monostate> guard)
        : mutex_(std::move(mutex)), guard_(std::move(guard)) {}

   private:
    std::shared_ptr<runtime::Mutex<>> mutex_;  // outlives guard_ (declared first)
    runtime::MutexGuard<std::monostate> guard_;
  };

  // Waits for the chat's lock; the ChatLocks must outlive the result.
  asio::awaitable<Held> lock(std::string chat_id) {
    std::shared_ptr<runtime::Mutex<>> mutex = locks_.with([&](Table& table) {
      std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
      std::shared_ptr<runtime::Mutex<>> m = table[chat_id].lock();
      if (!m) {
        m = std::make_shared<runtime::Mutex<>>();
        table[chat_id] = m;
      }
      return m;
    });
    auto guard = co_await mutex->lock();
    co_return Held(std::move(mutex), std::move(guard));
  }

  // How many wait for the chat's lock (what tests wait on).
  std::size_t waiting(const std::string& chat_id) {
    std::shared_ptr<runtime::Mutex<>> mutex = locks_.with([&](Table& table) -> std::shared_ptr<runtime::Mutex<>> {
      auto it = table.find(chat_id);
      return it == table.end() ? nullptr : it->second.lock();
    });
    return mutex ? mutex->waiting() : 0;
  }

 private:
  using Table = std::map<std::string, std::weak_ptr<runtime::Mutex<>>>;
  Guarded<Table> locks_;
};

}  // namespace halvane::engine
