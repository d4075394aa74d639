#include "testing/memory_secret_store.hpp"

#include "util/error.hpp"

namespace halvane::testing {

std::optional<std::string> MemorySecretStore::get(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (read_failure_) throw Error(*read_failure_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemorySecretStore::set(std::string_view id, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (failure_) throw Error(*failure_);
  entries_.insert_or_assign(std::string(id), std::string(value));
}

void MemorySecretStore::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (failure_) throw Error(*failure_);
  auto it = entries_.find(id);
  if (it != entries_.end()) entries_.erase(it);
}

void MemorySecretStore::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

void MemorySecretStore::fail_reads_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  read_failure_ = std::move(message);
}

std::map<std::string, std::string> MemorySecretStore::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace halvane::testing
