#pragma once
// A SecretStore that keeps its secrets in memory, for tests of everything
// that files secrets without a Secret Service. A failure can be switched on
// to see how callers handle a keyring that refuses to store.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "store/secret_store.hpp"

namespace halvane::testing {

class MemorySecretStore final : public keychain::SecretStore {
 public:
  std::optional<std::string> get(std::string_view id) override;
  void set(std::string_view id, std::string_view value) override;
  void remove(std::string_view id) override;

  // While set, set() and remove() throw halvane::Error with this message.
  void fail_with(std::optional<std::string> message);
  // While set, get() throws halvane::Error with this message, as a locked or
  // broken keyring does.
  void fail_reads_with(std::optional<std::string> message);
  // Everything stored now, by id.
  std::map<std::string, std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<std::string> failure_;
  std::optional<std::string> read_failure_;
};

}  // namespace halvane::testing
