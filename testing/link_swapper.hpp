#pragma once
// Exchanges a folder (and, when named, a file in it) for a link to the
// outside over and over, on a thread of its own, while a test runs an
// operation that must never follow such a link. Each round puts the real
// folder back, so the operation meets either the real one or the link.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace halvane::testing {

class LinkSwapper {
 public:
  LinkSwapper(std::filesystem::path folder, std::filesystem::path outside, std::optional<std::string> file = {})
      : thread_([this, folder = std::move(folder), outside = std::move(outside), file = std::move(file)] {
          namespace fs = std::filesystem;
          const fs::path aside = folder.string() + "_real";
          std::error_code ec;
          while (!done_.load()) {
            fs::rename(folder, aside, ec);
            fs::create_directory_symlink(outside, folder, ec);
            fs::remove(folder, ec);
            fs::rename(aside, folder, ec);
            if (file) {
              fs::rename(folder / *file, folder / ("real_" + *file), ec);
              fs::create_symlink(outside / *file, folder / *file, ec);
              fs::remove(folder / *file, ec);
              fs::rename(folder / ("real_" + *file), folder / *file, ec);
            }
            ++swaps_;
          }
        }) {}
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;
  ~LinkSwapper() { stop(); }

  // Rounds gone so far.
  int swaps() const { return swaps_.load(); }
  // Ends the rounds, with the real folder and file in place.
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

}  // namespace halvane::testing
