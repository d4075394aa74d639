#pragma once
// Plain text from HTML without a parser: each function scans for fixed ASCII
// markers (in a lower-cased copy where letter case does not matter) and
// copies or cuts slices of its input. Web pages are hostile input, so every
// pass is a single forward scan with no recursion, and no input makes them
// fail: unclosed, self-closed and misnested elements all have an outcome.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvane::web {

// Replaces the character references "&lt;" "&gt;" "&amp;" "&quot;" "&apos;"
// "&#39;" "&nbsp;" (a plain space) "&mdash;" "&ndash;" "&hellip;" and the
// numeric ones ("&#65;", "&#x41;"); anything else is left as written.
std::string decode_entities(std::string_view text);

// A short fragment (a title, a search snippet) as one line: tags removed,
// references decoded, whitespace folded.
std::string strip_tags(std::string_view html);

// A whole page as lines: scripts, styles, navigation and the like dropped;
// blocks, list items, headings and table cells laid out as lines.
std::string html_to_text(std::string_view html);

}  // namespace halvane::web
