/*
 * Finds the charset a header or a page declares and turns a body into UTF-8. charset_of and
 * meta_charset search a lower-cased copy for "charset=" and share value_after to cut out the name.
 * to_utf8 decodes with ICU in two steps, by way of UTF-16, and when a step fails it repairs the
 * body as UTF-8 instead of reporting an error.
 */
#include "tools/web/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace halvane::web {
namespace {

// Skips opening quotes and spaces, then reads up to the next delimiter, so a value in quotes and a
// bare one give the same name. With nothing left after at, the result is empty.
std::string value_after(std::string_view lower, std::size_t at) {
  std::size_t i = at;
  while (i < lower.size() && (lower[i] == '"' || lower[i] == '\'' || lower[i] == ' ')) ++i;
  std::size_t end = i;
  while (end < lower.size() && lower[end] != '"' && lower[end] != '\'' && lower[end] != ';' &&
         lower[end] != ' ' && lower[end] != '>' && lower[end] != '/' && lower[end] != '\t') {
    ++end;
  }
  return std::string(lower.substr(i, end - i));
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

}  // namespace

std::string charset_of(std::string_view content_type) {
  const std::string lower = text::ascii_lower(content_type);
  std::size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  return value_after(lower, at + 8);
}

// The search covers the whole tag, so it finds both a charset attribute and a charset inside the
// content attribute of an http-equiv tag.
std::string meta_charset(std::string_view html) {
  const std::string lower = text::ascii_lower(html.substr(0, 1024));
  for (std::size_t at = lower.find("<meta"); at != std::string::npos; at = lower.find("<meta", at + 5)) {
    std::size_t end = lower.find('>', at);
    // A tag cut off by the 1024-byte limit has no ">" and is searched to the end of the text.
    std::string_view tag = std::string_view(lower).substr(at, end == std::string::npos ? lower.npos : end - at);
    if (std::size_t c = tag.find("charset="); c != std::string_view::npos) {
      return value_after(tag, c + 8);
    }
  }
  return {};
}

std::string to_utf8(std::string_view body, std::string_view charset) {
  std::string name = text::ascii_lower(charset);
  if (name.empty() || name == "utf-8" || name == "utf8" || name == "unicode-1-1-utf-8") {
    return utf8::repair(body);
  }
  if (name == "iso-8859-1" || name == "latin1" || name == "l1" || name == "us-ascii" ||
      name == "ascii" || name == "iso_8859-1" || name == "cp1252") {
    name = "windows-1252";
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(name.c_str(), &status));
  // A name ICU does not know ends here.
  if (U_FAILURE(status) || !converter) return utf8::repair(body);
  // ICU substitutes U+FFFD (or its own substitute) for undecodable bytes.
  std::vector<UChar> wide(body.size() * 2 + 16);
  // ICU functions do nothing when handed a failed status, so each call starts with a fresh one.
  status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()), body.data(),
                            static_cast<int32_t>(body.size()), &status);
  if (U_FAILURE(status)) return utf8::repair(body);
  // One UTF-16 unit needs at most three bytes in UTF-8, and a surrogate pair needs four for its
  // two units, so the buffer is large enough.
  std::string out(static_cast<std::size_t>(n) * 3 + 4, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(), n, 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) return utf8::repair(body);
  // Cuts the oversized buffer down to the bytes written.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace halvane::web
