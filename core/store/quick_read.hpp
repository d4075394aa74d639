#pragma once
// Quick readers for the JSON columns of stored messages. Each takes only the
// form the store writes (every field once, of its own type, nothing else)
// and answers "not sure" for any other text, which then goes to the full
// reader: that one gives the exact error, so a bad row still fails its list.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat.hpp"

namespace halvane::store {

// True only when RouteDecision::from_json reads `text` without fault.
bool surely_reads_as_route(std::string_view text);

// Spare capacity the steps reader reads past the end of the text; `text`
// gains it when it has less, its contents staying as they are.
inline constexpr std::size_t quick_padding = 64;

// The steps `text` holds, exactly as codec::read_steps reads them, or none
// when the text is not surely in the store's own form. An empty list is
// left to the full reader too.
std::optional<std::vector<types::RunStep>> quick_read_steps(std::string& text);

}  // namespace halvane::store
