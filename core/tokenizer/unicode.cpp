#include "tokenizer/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uniset.h>

#include <array>
#include <memory>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "util/error.hpp"

namespace halvane::tokenizer::unicode {

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    std::size_t j = i;
    char32_t c = next(s, j);
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i = j;
  }
  return true;
}

namespace {

int8_t category(char32_t c) { return static_cast<int8_t>(u_charType(static_cast<UChar32>(c))); }

}  // namespace

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto t = category(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

// The library that defined these classes for tokenizer files keeps general
// categories of older Unicode versions (8.0 for format characters and
// punctuation, 9.0 for marks), so characters assigned later do not belong,
// and a few whose category changed since keep the old one.
bool assigned_by(char32_t c, int major, int minor) {
  UVersionInfo v;
  u_charAge(static_cast<UChar32>(c), v);
  return v[0] != 0 && (v[0] < major || (v[0] == major && v[1] <= minor));
}

bool is_other(char32_t c) {
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  auto t = category(c);
  if (t == U_CONTROL_CHAR || t == U_PRIVATE_USE_CHAR || t == U_SURROGATE) return true;
  return t == U_FORMAT_CHAR && assigned_by(c, 8, 0);
}

bool is_mark(char32_t c) {
  if (c < 0x300) return false;
  if (c == 0x1CF2 || c == 0x1CF3) return true;  // spacing marks until Unicode 10
  if (c == 0x111C9) return false;                // punctuation until Unicode 12
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0 && assigned_by(c, 9, 0);
}

bool is_mark_nonspacing(char32_t c) {
  if (c < 0x300) return false;
  if (c == 0x1734) return true;  // a non-spacing mark until Unicode 14
  // Not yet non-spacing marks in Unicode 8.0.
  if (c == 0x1885 || c == 0x1886 || c == 0xA9BD || c == 0x111C9) return false;
  return category(c) == U_NON_SPACING_MARK && assigned_by(c, 8, 0);
}

bool is_punctuation(char32_t c) {
  if (c < 0x80)
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  if (c == 0x166D || c == 0x111C9) return true;  // punctuation until Unicode 12
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0 && assigned_by(c, 8, 0);
}

bool is_word(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL))
    return true;
  return (U_GET_GC_MASK(cp) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

std::size_t grapheme_end(std::string_view s, std::size_t i, int first_class, int* end_class) {
  if (end_class) *end_class = -1;
  std::size_t end = i;
  const char32_t first = next(s, end);
  auto gcb = [](char32_t c) { return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK); };
  auto pictographic = [](char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC) != 0;
  };
  int prev = first_class >= 0 ? first_class
             : first < 0x80 ? (first == '\r' ? U_GCB_CR : first == '\n' ? U_GCB_LF : first < 0x20 || first == 0x7F ? U_GCB_CONTROL : U_GCB_OTHER)
                            : gcb(first);
  int regional = prev == U_GCB_REGIONAL_INDICATOR ? 1 : 0;
  // 0: nothing, 1: a pictograph and extends, 2: the same and a joiner. Whether
  // the first character is a pictograph is asked only when a joiner comes.
  int emoji = -1;
  char32_t pict_candidate = first;
  while (end < s.size()) {
    const auto lead = static_cast<unsigned char>(s[end]);
    if (lead < 0x80) {
      // ASCII joins only CR LF and what follows a prepended mark.
      const bool control = lead < 0x20 || lead == 0x7F;
      if (!((prev == U_GCB_CR && lead == '\n') || (prev == U_GCB_PREPEND && !control))) break;
      ++end;
      prev = lead == '\n' ? U_GCB_LF : U_GCB_OTHER;
      emoji = 0;
      regional = 0;
      continue;
    }
    std::size_t after = end;
    const char32_t c = next(s, after);
    const int g = gcb(c);
    if (emoji < 0 && g == U_GCB_ZWJ) emoji = pictographic(pict_candidate) ? 1 : 0;
    const bool control = prev == U_GCB_CONTROL || prev == U_GCB_CR || prev == U_GCB_LF;
    bool join;
    if (control || g == U_GCB_CONTROL || g == U_GCB_CR || g == U_GCB_LF) join = false;
    else if (prev == U_GCB_L && (g == U_GCB_L || g == U_GCB_V || g == U_GCB_LV || g == U_GCB_LVT)) join = true;
    else if ((prev == U_GCB_LV || prev == U_GCB_V) && (g == U_GCB_V || g == U_GCB_T)) join = true;
    else if ((prev == U_GCB_LVT || prev == U_GCB_T) && g == U_GCB_T) join = true;
    else if (g == U_GCB_EXTEND || g == U_GCB_ZWJ || g == U_GCB_SPACING_MARK || prev == U_GCB_PREPEND) join = true;
    else if (emoji == 2 && pictographic(c)) join = true;
    else if (prev == U_GCB_REGIONAL_INDICATOR && g == U_GCB_REGIONAL_INDICATOR) join = regional % 2 == 1;
    else join = false;
    if (!join) {
      if (end_class) *end_class = g;
      break;
    }
    if (g == U_GCB_EXTEND) {
      if (emoji == 2) emoji = 0;
    } else if (g == U_GCB_ZWJ) {
      emoji = emoji == 1 ? 2 : 0;
    } else {
      emoji = -1;  // this one may start a sequence
      pict_candidate = c;
    }
    regional = g == U_GCB_REGIONAL_INDICATOR ? regional + 1 : 0;
    prev = g;
    end = after;
  }
  return end;
}

bool assigned_by(char32_t c, int major, int minor);

int script_of(char32_t c) {
  if (c == ' ') return script_any;
  // The reference's script table knows Unicode 9.0; later characters have
  // no script there.
  if (c >= 0x80 && !assigned_by(c, 9, 0)) return script_any;
  // Scripts that changed since.
  if (c == 0x0589 || c == 0x061C) return USCRIPT_COMMON;
  if (c == 0x0953 || c == 0x0954) return USCRIPT_DEVANAGARI;
  if (c == 0x30FC) return USCRIPT_HAN;
  UErrorCode status = U_ZERO_ERROR;
  int script = uscript_getScript(static_cast<UChar32>(c), &status);
  // Characters without a script (unassigned ones) cut nothing, like a space.
  if (U_FAILURE(status) || script == USCRIPT_UNKNOWN) return script_any;
  if (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA) return USCRIPT_HAN;
  return script;
}

const std::string* byte_level_chars() {
  static const auto table = [] {
    std::array<std::string, 256> t;
    char32_t extra = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      append(t[b], printable ? static_cast<char32_t>(b) : extra++);
    }
    return t;
  }();
  return table.data();
}

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // The only unconditional lower-case mapping to more than one code point.
  if (c == 0x130) {
    out += "i\u0307";
    return;
  }
  append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

namespace {

// The reference library's normalisation tables stop at Unicode 11: later
// characters pass through unchanged there, so they do here.
struct Forms {
  icu::UnicodeSet known;
  std::unique_ptr<icu::FilteredNormalizer2> forms[4];
  UErrorCode status = U_ZERO_ERROR;

  Forms() : known(icu::UnicodeString(u"[:age=11.0:]"), status) {
    if (U_FAILURE(status)) return;
    known.freeze();
    const icu::Normalizer2* base[4] = {
        icu::Normalizer2::getNFCInstance(status), icu::Normalizer2::getNFDInstance(status),
        icu::Normalizer2::getNFKCInstance(status), icu::Normalizer2::getNFKDInstance(status)};
    if (U_FAILURE(status)) return;
    for (int i = 0; i < 4; ++i) forms[i] = std::make_unique<icu::FilteredNormalizer2>(*base[i], known);
  }
};

}  // namespace

std::string normalize(std::string_view s, Form form) {
  static const Forms all;
  if (U_FAILURE(all.status)) throw Error(std::string("Unicode normalisation unavailable: ") + u_errorName(all.status));
  const icu::Normalizer2& n = *all.forms[static_cast<int>(form)];
  UErrorCode status = U_ZERO_ERROR;
  // Most text is already normalised; ICU answers that quickly.
  auto piece = icu::StringPiece(s.data(), static_cast<int32_t>(s.size()));
  if (n.isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(s);
  status = U_ZERO_ERROR;
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  icu::StringByteSink<std::string> sink(&out);
  n.normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) throw Error(std::string("Unicode normalisation failed: ") + u_errorName(status));
  return out;
}

}  // namespace halvane::tokenizer::unicode
