#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace halvane::utf8 {
namespace {

// How many valid bytes follow the lead at bytes[i] before the sequence breaks
// (the "maximal subpart" rule), and the full length the lead announces.
struct Probe {
  std::size_t good;  // bytes of a valid prefix of a sequence (0 when the lead is bad)
  std::size_t need;  // total bytes the lead announces
};

Probe probe(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {1, 1};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 1};
  }
  std::size_t good = 1;
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) break;
    ++good;
  }
  return {good, need};
}

}  // namespace

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t sequence_length(std::string_view bytes, std::size_t i) {
  if (i >= bytes.size()) return 0;
  Probe p = probe(bytes, i);
  return p.good == p.need ? p.need : 0;
}

bool valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, eight bytes at a time: most text is mostly ASCII.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    std::size_t n = sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// One bit per continuation byte (10xxxxxx) of the word, at the byte's low end.
inline std::uint64_t continuation_marks(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return (word & ~(word << 1) & 0x8080808080808080ull) >> 7;
}

// The eight byte counts summed into the top byte (the baseline target has
// no popcount instruction); each byte holds at most 31 here.
inline std::size_t byte_sum(std::uint64_t counts) {
  return static_cast<std::size_t>((counts * 0x0101010101010101ull) >> 56);
}

}  // namespace

std::size_t length(std::string_view text) {
  // Every byte but the continuation bytes starts a character. Estimates run
  // over whole histories, so 32 bytes go at a time, their marks added per
  // byte lane and summed once.
  std::size_t continuations = 0;
  std::size_t i = 0;
  const char* p = text.data();
  for (; i + 32 <= text.size(); i += 32) {
    const std::uint64_t lanes = continuation_marks(p + i) + continuation_marks(p + i + 8) +
                                continuation_marks(p + i + 16) + continuation_marks(p + i + 24);
    continuations += byte_sum(lanes);
  }
  for (; i + 8 <= text.size(); i += 8) continuations += byte_sum(continuation_marks(p + i));
  for (; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++continuations;
  return text.size() - continuations;
}

std::string_view prefix_bytes(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view prefix_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == max_chars) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

std::string repair(std::string_view bytes) {
  // Text from outside is nearly always valid: checked a word at a time, it
  // is copied once; only broken text is rebuilt sequence by sequence.
  if (valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Probe p = probe(bytes, i);
    if (p.good == p.need) {
      out.append(bytes.substr(i, p.need));
      i += p.need;
    } else {
      out += "\xEF\xBF\xBD";
      i += p.good == 0 ? 1 : p.good;
    }
  }
  return out;
}

}  // namespace halvane::utf8
