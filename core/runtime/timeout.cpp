#include "runtime/timeout.hpp"

#include <string>

namespace halvane::runtime {

TimeoutError::TimeoutError(std::chrono::milliseconds limit)
    : Error("timed out after " + std::to_string(limit.count()) + " ms"), limit_(limit) {}

bool detail::on_manual_time(const asio::any_io_executor& executor) {
  return asio::has_service<ManualTime>(asio::query(executor, asio::execution::context));
}

}  // namespace halvane::runtime
