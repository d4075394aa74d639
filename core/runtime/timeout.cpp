/*
 * Turns the limit into the error's message and keeps it for whoever catches it.
 */
#include "runtime/timeout.hpp"

#include <string>

namespace halvane::runtime {

TimeoutError::TimeoutError(std::chrono::milliseconds limit)
    : Error("timed out after " + std::to_string(limit.count()) + " ms"), limit_(limit) {}

}  // namespace halvane::runtime
