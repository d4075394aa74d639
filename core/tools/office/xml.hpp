#pragma once
// Text made safe for Office Open XML parts, inside element content and inside
// double-quoted attribute values alike.
//
// Besides the four markup characters, whatever XML 1.0 cannot carry is left
// out so that a part always parses: control characters other than tab, line
// feed and carriage return, and U+FFFE and U+FFFF. Bytes that are not
// well-formed UTF-8 (lone surrogates among them) become U+FFFD.
#include <string>
#include <string_view>

namespace halvane::office {

// The XML declaration line every part begins with.
inline constexpr std::string_view xml_declaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

std::string esc(std::string_view text);
// Appends esc(text) to out.
void esc_to(std::string& out, std::string_view text);

}  // namespace halvane::office
