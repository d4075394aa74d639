#pragma once
// The Word writer: Markdown with an optional title and subtitle becomes a
// .docx package.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/office/docx_parts.hpp"
#include "tools/office/docx_writer.hpp"

namespace halvane::office::docx {

// Arguments: "markdown" (string, required), "title" and "subtitle" (strings,
// used when not blank), "page_numbers" (only the JSON value false turns the
// page-number footer off). Writes the package over `target` (a path, or a
// path in a workspace written beneath its root) and returns the
// summary, such as "about 120 words, 2 headings".
// Errors: "missing string argument `markdown`", or those of write_package.
std::string build(const nlohmann::json& args, const Destination& target, const Clock& clock = *system_clock());

// The whole conversion without writing: the body state and the parts.
struct Converted {
  Writer writer;
  PartList parts;
};
Converted convert(const nlohmann::json& args, const Clock& clock = *system_clock());

// "---" lines (white space around them allowed) become a page-break marker
// standing as an HTML block of its own.
std::string mark_page_breaks(std::string_view markdown);

}  // namespace halvane::office::docx
