#pragma once
// The web search chain of a turn and the keys of the keyed search services.
#include <string>

#include "types/settings.hpp"

namespace halvane::engine {

// "search:" followed by the service's stored name.
std::string search_key_id(types::SearchProvider provider);

}  // namespace halvane::engine
