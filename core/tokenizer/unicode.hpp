#pragma once
// Code point level helpers over UTF-8 text. The character classes follow the
// definitions that tokenizer.json files were written against (Rust's char
// methods and Unicode general categories), looked up in ICU.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvane::tokenizer::unicode {

// Decodes the code point starting at s[i] (text must be valid UTF-8) and
// advances i past it.
inline char32_t next(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  char32_t c;
  int n;
  if (b >= 0xF0) {
    c = b & 0x07;
    n = 3;
  } else if (b >= 0xE0) {
    c = b & 0x0F;
    n = 2;
  } else {
    c = b & 0x1F;
    n = 1;
  }
  ++i;
  for (int k = 0; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return c;
}

// Byte length of the UTF-8 sequence that starts with lead byte b.
inline std::size_t sequence_length(unsigned char b) {
  return b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
}

void append(std::string& out, char32_t c);

// Whether s is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view s);

bool is_whitespace(char32_t c);    // White_Space
bool is_alphanumeric(char32_t c);  // Alphabetic or a number (Nd, Nl, No)
bool is_numeric(char32_t c);       // Nd, Nl, No
// The next four follow the older Unicode data of the format's reference
// library (see unicode.cpp).
bool is_other(char32_t c);            // Cc, Cf, Co, Cs: what cleaning drops
bool is_mark(char32_t c);             // Mn, Mc, Me: what StripAccents drops
bool is_mark_nonspacing(char32_t c);  // Mn: what BertNormalizer's stripping drops
bool is_punctuation(char32_t c);      // P* or ASCII punctuation
bool is_word(char32_t c);          // what \w matches in Unicode regex

// The end of the extended grapheme cluster that starts at s[i]. Indic
// conjuncts (consonant, virama, consonant) are not joined: ICU 72 has no
// property for them, and their clusters are six bytes or more, which the one
// user (the precompiled charsmap) treats character by character anyway.
// A caller walking cluster after cluster may pass the break class of s[i]
// (`first_class`, -1 when unknown) and receive that of the character at the
// returned end (`end_class`, -1 when not looked up).
std::size_t grapheme_end(std::string_view s, std::size_t i, int first_class = -1, int* end_class = nullptr);

// The script of a character for splitting text by script, as the
// format's reference library groups them: Hiragana, Katakana and the
// prolonged sound mark count as Han, and a space belongs to any script.
enum : int { script_any = -1 };
int script_of(char32_t c);

// GPT-2's table from bytes to printable characters, as UTF-8 texts.
const std::string* byte_level_chars();

// Full lower-case mapping without context.
void append_lowercase(std::string& out, char32_t c);

enum class Form { nfc = 0, nfd = 1, nfkc = 2, nfkd = 3 };
std::string normalize(std::string_view s, Form form);

}  // namespace halvane::tokenizer::unicode
