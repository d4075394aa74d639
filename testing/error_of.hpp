#pragma once
// The error a call ends with, as a user would read it.
#include <exception>
#include <string>

#include "util/error.hpp"

namespace halvane::testing {

// The error text (message and causes) of what f() throws, or "no error".
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "no error";
}

}  // namespace halvane::testing
