#pragma once
// The normaliser that sentencepiece models carry, as tokenizer.json files
// hold it ("Precompiled"): a blob of a double-array trie over UTF-8 byte
// sequences and a table of NUL-terminated replacement texts.
//
// It is applied the way the format's reference library applies it, which is
// not sentencepiece's own longest match: the text is cut into grapheme
// clusters; a cluster shorter than six bytes whose bytes start with a key is
// replaced whole by the replacement of the shortest such key, and any other
// cluster is rewritten character by character the same way.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::tokenizer {

class Charsmap {
 public:
  // Checks the whole blob: a cut-short or malformed trie, a trie that leads
  // outside itself or to a replacement that does not start a character of
  // the table, and a table that is not UTF-8 all throw Error saying which.
  explicit Charsmap(std::string_view blob);

  std::string apply(std::string_view text) const;

  // How many leading bytes of apply(text) the reference aligns with the
  // first character of text.
  std::size_t start_span(std::string_view text) const;

 private:
  // The replacement for the shortest key that starts `bytes`, if any.
  bool lookup(std::string_view bytes, std::string_view& replacement) const;
  void append_char(std::string& out, std::string_view ch) const;
  std::size_t cluster_end(std::string_view s, std::size_t i) const;

  std::vector<std::uint32_t> units_;
  std::string table_;
  // Single ASCII characters: whether each has a rule and its replacement.
  struct Rule {
    bool present = false;
    std::uint32_t at = 0, size = 0;  // the replacement within table_
  };
  Rule ascii_[128];
};

}  // namespace halvane::tokenizer
