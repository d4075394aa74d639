#include "tokenizer/precompiled.hpp"

#include <cstring>

#include "tokenizer/unicode.hpp"
#include "util/error.hpp"

namespace halvane::tokenizer {

namespace {

// The unit layout of a darts-clone double array.
bool has_leaf(std::uint32_t unit) { return (unit >> 8) & 1; }
std::uint32_t value_of(std::uint32_t unit) { return unit & 0x7FFFFFFFu; }
std::uint32_t label_of(std::uint32_t unit) { return unit & (0x80000000u | 0xFFu); }
std::size_t offset_of(std::uint32_t unit) {
  return static_cast<std::size_t>(unit >> 10) << ((unit & (1u << 9)) >> 6);
}

std::uint32_t read_u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

}  // namespace

Charsmap::Charsmap(std::string_view blob) {
  if (blob.empty()) throw Error("the charsmap is empty");
  if (blob.size() < 4) throw Error("the charsmap is cut short: " + std::to_string(blob.size()) + " bytes");
  const std::uint32_t trie_bytes = read_u32(blob, 0);
  if (trie_bytes == 0) throw Error("the charsmap has an empty trie");
  if (trie_bytes % 4 != 0)
    throw Error("the charsmap's trie size " + std::to_string(trie_bytes) + " is not a multiple of 4");
  if (trie_bytes > blob.size() - 4)
    throw Error("the charsmap is cut short: its trie needs " + std::to_string(trie_bytes) + " bytes, " +
                std::to_string(blob.size() - 4) + " follow");
  units_.resize(trie_bytes / 4);
  for (std::size_t k = 0; k < units_.size(); ++k) units_[k] = read_u32(blob, 4 + 4 * k);
  table_.assign(blob.substr(4 + trie_bytes));
  if (!unicode::valid_utf8(table_)) throw Error("the charsmap's replacement texts are not UTF-8");

  // Walk every path the trie has, so that no text can lead a lookup to a
  // replacement outside the table or into the middle of a character.
  std::vector<bool> seen(units_.size(), false);
  std::vector<std::size_t> stack{offset_of(units_[0])};
  while (!stack.empty()) {
    const std::size_t node = stack.back();
    stack.pop_back();
    for (std::uint32_t c = 1; c < 256; ++c) {
      const std::size_t at = node ^ c;
      if (at >= units_.size() || label_of(units_[at]) != c) continue;
      const std::size_t child = at ^ offset_of(units_[at]);
      if (has_leaf(units_[at])) {
        if (child >= units_.size()) throw Error("the charsmap's trie points outside itself");
        const std::uint32_t v = value_of(units_[child]);
        if (v > table_.size()) throw Error("the charsmap's trie points outside its replacement texts");
        if (v < table_.size() && (static_cast<unsigned char>(table_[v]) & 0xC0) == 0x80)
          throw Error("the charsmap's trie points into the middle of a character");
      }
      if (child < units_.size() && !seen[child]) {
        seen[child] = true;
        stack.push_back(child);
      }
    }
  }

  for (unsigned char c = 1; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    std::string_view r;
    if (lookup(std::string_view(&ch, 1), r))
      ascii_[c] = {true, static_cast<std::uint32_t>(r.data() - table_.data()), static_cast<std::uint32_t>(r.size())};
  }
}

bool Charsmap::lookup(std::string_view bytes, std::string_view& replacement) const {
  std::size_t node = offset_of(units_[0]);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return false;  // keys never hold NUL; the search stops there
    node ^= c;
    if (node >= units_.size()) return false;
    const std::uint32_t unit = units_[node];
    if (label_of(unit) != c) return false;
    node ^= offset_of(unit);
    if (has_leaf(unit)) {
      // The first key found is the shortest; the reference takes that one.
      const char* text = table_.c_str() + value_of(units_[node]);
      replacement = std::string_view(text, std::strlen(text));
      return true;
    }
  }
  return false;
}

void Charsmap::append_char(std::string& out, std::string_view ch) const {
  std::string_view r;
  if (lookup(ch, r))
    out.append(r);
  else
    out.append(ch);
}

std::size_t Charsmap::cluster_end(std::string_view s, std::size_t i) const {
  const auto b = static_cast<unsigned char>(s[i]);
  // An ASCII character followed by ASCII (but CR LF) is a cluster alone.
  if (b < 0x80 && (i + 1 == s.size() || (static_cast<unsigned char>(s[i + 1]) < 0x80 && !(b == '\r' && s[i + 1] == '\n'))))
    return i + 1;
  return unicode::grapheme_end(s, i);
}

std::size_t Charsmap::start_span(std::string_view s) const {
  if (s.empty()) return 0;
  const std::size_t end = cluster_end(s, 0);
  const std::size_t first = unicode::sequence_length(static_cast<unsigned char>(s[0]));
  // A cluster rewritten whole: only the first character written stands for
  // the first of the text. The first character on its own: all it became.
  std::string_view r;
  if (end != first && end < 6 && lookup(s.substr(0, end), r)) {
    if (!r.empty()) return unicode::sequence_length(static_cast<unsigned char>(r[0]));
  } else if (const std::string head = apply(s.substr(0, first)); !head.empty()) {
    return head.size();
  }
  // Dropped: the reference then lends its alignment to the next character.
  std::string all = apply(s);
  return all.empty() ? 0 : unicode::sequence_length(static_cast<unsigned char>(all[0]));
}

std::string Charsmap::apply(std::string_view s) const {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  const std::size_t n = s.size();
  int next_class = -1;  // the break class of s[i], when the last cluster looked it up
  for (std::size_t i = 0; i < n;) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 && (i + 1 == n || (static_cast<unsigned char>(s[i + 1]) < 0x80 && !(b == '\r' && s[i + 1] == '\n')))) {
      const Rule& rule = ascii_[b];
      if (rule.present)
        out.append(table_, rule.at, rule.size);
      else
        out.push_back(static_cast<char>(b));
      ++i;
      next_class = -1;
      continue;
    }
    const std::size_t end = unicode::grapheme_end(s, i, next_class, &next_class);
    const std::string_view cluster = s.substr(i, end - i);
    const std::size_t first = unicode::sequence_length(b);
    std::string_view r;
    if (cluster.size() == first) {
      append_char(out, cluster);
    } else if (cluster.size() < 6 && lookup(cluster, r)) {
      out.append(r);
    } else {
      for (std::size_t k = 0; k < cluster.size();) {
        const std::size_t len = unicode::sequence_length(static_cast<unsigned char>(cluster[k]));
        append_char(out, cluster.substr(k, len));
        k += len;
      }
    }
    i = end;
  }
  return out;
}

}  // namespace halvane::tokenizer
