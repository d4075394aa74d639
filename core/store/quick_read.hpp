#pragma once
// A quick look at a stored route: true only when the text is one that
// RouteDecision::from_json reads without fault, in the form the store
// writes (every field once, of its own type, nothing else). Any other text
// answers false and goes to the full reader, which gives its exact error.
#include <cstddef>
#include <string>

namespace halvane::store {

// Spare capacity the check reads past the end of the text; `text` gains it
// when it has less, its contents staying as they are.
inline constexpr std::size_t route_padding = 64;
bool surely_reads_as_route(std::string& text);

}  // namespace halvane::store
