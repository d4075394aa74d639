#pragma once
// Test-only minisign key pairs, made by Debian's minisign for this run
// ("good" and "other", without passwords); nothing of them outlives the
// TempDir that holds them.
//
//   auto& keys = halvane::testing::minisign_keys();
//   options.public_key = keys.public_key();
//   std::string minisig = keys.sign(content, "version:0.2.0");
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace halvane::testing {

class MinisignKeys {
 public:
  MinisignKeys();

  // The configured form: the Base64 of the public-key file.
  std::string public_key(const std::string& name = "good") const;
  // The .minisig text for `content`, signed with `key` under the trusted
  // `comment`; `legacy` makes the older signature over the file itself.
  std::string sign(const std::string& content, const std::string& comment, const std::string& key = "good",
                   bool legacy = false);

 private:
  TempDir dir_{"halvane-minisign-keys"};
  int files_ = 0;
};

// An update manifest offering `version` for `platform` at `url`, with the
// notes "Faster routing." and the Base64 of `minisig` as its signature, and
// the file's `size` when given.
std::string update_manifest(const std::string& version, const std::string& platform, const std::string& url,
                            const std::string& minisig, const std::string& date = "",
                            std::optional<std::uint64_t> size = std::nullopt);

// One set per test program.
MinisignKeys& minisign_keys();

// Runs a program with its output discarded and no input; throws unless it
// exits with 0.
void run_quietly(std::vector<std::string> args);

}  // namespace halvane::testing
