#pragma once
// Page bodies as UTF-8 text.
#include <string>
#include <string_view>

namespace halvane::web {

// The charset a Content-Type names ("text/html; charset=Shift_JIS"), lower
// case and unquoted; empty when it names none.
std::string charset_of(std::string_view content_type);

// The charset a page declares in a <meta> tag within its first 1024 bytes.
std::string meta_charset(std::string_view html);

// The body in that charset turned into UTF-8, with U+FFFD for what does not
// decode; an unknown or empty charset reads the body as UTF-8. ISO-8859-1 and
// US-ASCII are read as windows-1252, as browsers do.
std::string to_utf8(std::string_view body, std::string_view charset);

}  // namespace halvane::web
