#pragma once
// A run of stored messages as one dated text a model can read, bounded in
// size: the summary requests of compaction and the open_chunk tool use it.
#include <span>
#include <string>

#include "store/records.hpp"

namespace halvane::engine {

// One entry per message, oldest first:
//   "[User · 3 Mar 14:05 · 2 image(s)]\n" + history text + "\n\n"
// with each text clipped to 12000 bytes and the whole, trailing white space
// removed, to 24000 bytes. Times are local.
std::string transcript(std::span<const store::StoredMessage* const> messages);
std::string transcript(std::span<const store::StoredMessage> messages);

}  // namespace halvane::engine
