#pragma once
// The shape of the ids providers make up for tool calls a model sent
// without one (providers/call_id.hpp).
#include <cctype>
#include <string>

namespace halvane::testing {

// "call_", lower-case hex, "_", decimal.
inline bool call_id_shape(const std::string& id) {
  if (id.rfind("call_", 0) != 0) return false;
  auto sep = id.find('_', 5);
  if (sep == std::string::npos || sep == 5 || sep + 1 == id.size()) return false;
  for (std::size_t i = 5; i < sep; ++i)
    if (!std::isdigit(static_cast<unsigned char>(id[i])) && (id[i] < 'a' || id[i] > 'f')) return false;
  for (std::size_t i = sep + 1; i < id.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(id[i]))) return false;
  return true;
}

}  // namespace halvane::testing
