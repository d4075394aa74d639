/*
 * Finds an argument by key and words the error for a bad value; arguments that are not a JSON
 * object have no keys.
 */
#include "desktop/shell/arguments.hpp"

namespace halvane::shell {

const nlohmann::json* Arguments::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

void Arguments::fail(std::string_view key, std::string_view reason) const {
  throw ArgumentError(prefix() + "argument `" + std::string(key) + "`: " + std::string(reason));
}

}  // namespace halvane::shell
