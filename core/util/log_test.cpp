#include "util/log.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace halvane {
namespace {

// Captures come and go while another thread logs all along: an emit that
// took a capture's sink just before it ended must not write into a capture
// that is gone (ASan sees it if it does).
TEST(LogCapture, IsSafeWhileAnotherThreadLogs) {
  std::atomic<bool> stop{false};
  std::thread logger([&stop] {
    while (!stop) log::info("tick", {{"n", "1"}});
  });
  for (int i = 0; i < 2000; ++i) {
    log::Capture capture;
    (void)capture.events();
  }
  {
    log::Capture capture;
    while (!capture.has(log::Level::info, "tick")) std::this_thread::yield();
  }
  stop = true;
  logger.join();
}

}  // namespace
}  // namespace halvane
