#include "tools/office/xml.hpp"

#include "util/utf8.hpp"

namespace halvane::office {
namespace {

// Escapes well-formed or broken UTF-8; `repaired` tells that the text has
// already been through utf8::repair, so every sequence in it is well-formed.
void escape(std::string& out, std::string_view s, bool repaired) {
  std::size_t plain = 0;  // start of the bytes not yet copied
  auto copy_to = [&](std::size_t i) { out.append(s.data() + plain, i - plain); };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8::sequence_length(s, i);
      if (n == 0 && !repaired) {
        copy_to(i);
        escape(out, utf8::repair(s.substr(i)), true);
        return;
      }
      if (n == 0) n = 1;  // cannot happen after repair; never stall
      // U+FFFE and U+FFFF: EF BF BE and EF BF BF.
      if (n == 3 && c == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
          static_cast<unsigned char>(s[i + 2]) >= 0xBE) {
        copy_to(i);
        plain = i + 3;
      }
      i += n;
      continue;
    }
    const char* with = nullptr;
    switch (c) {
      case '&': with = "&amp;"; break;
      case '<': with = "&lt;"; break;
      case '>': with = "&gt;"; break;
      case '"': with = "&quot;"; break;
      case '\t': case '\n': case '\r': break;
      default:
        if (c < 0x20) with = "";
    }
    if (with != nullptr) {
      copy_to(i);
      out += with;
      plain = i + 1;
    }
    ++i;
  }
  copy_to(s.size());
}

}  // namespace

void esc_to(std::string& out, std::string_view text) { escape(out, text, false); }

std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  esc_to(out, text);
  return out;
}

}  // namespace halvane::office
