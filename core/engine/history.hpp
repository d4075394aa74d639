#pragma once
// Stored messages as models read them again, their estimated sizes, the
// one-line digest of an extract and the title of a new chat.
#include <cstdint>
#include <string>
#include <string_view>

#include "store/records.hpp"

namespace halvane::engine {

// The content, with the tools a reply used summed up after it:
// "Done.\n\n[Tools used: read_file notes.md; run_command ls (failed)]".
// Tool outputs never appear.
std::string history_text(const store::StoredMessage& message);

// Characters divided by 4, rounded up; no tokenizer is run.
std::uint64_t estimate_tokens(std::string_view text);

// The estimate of the history text, 800 per image and 4 for the message.
std::uint64_t message_tokens(const store::StoredMessage& message);

// "- User: first words of the message…", at most 160 characters of text.
std::string digest_line(const store::StoredMessage& message);

// The first non-blank line, trimmed and cut to 48 characters with "…" when
// longer; "New chat" when there is none.
std::string title_from(std::string_view text);

}  // namespace halvane::engine
