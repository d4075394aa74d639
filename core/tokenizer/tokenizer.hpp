#pragma once
// A tokenizer read from a Hugging Face "tokenizer.json" file: added tokens,
// every normalizer (sentencepiece's precompiled charsmaps included) and
// pre-tokenizer of the format, and a WordPiece, BPE, Unigram or WordLevel
// model. Loading fails, naming the feature, for any part of the file it
// cannot honour (BPE dropout, an unknown type); what loads encodes as the
// format's own library does (but for characters new in Unicode 16, which
// ICU 72 does not know yet).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace halvane::tokenizer {

class Tokenizer {
 public:
  // Throw halvane::Error; the text says which file and what is wrong, e.g.
  // "loading tokenizer /m/tokenizer.json: unsupported normalizer: Casefold".
  static Tokenizer from_file(const std::filesystem::path& path);
  static Tokenizer from_json(std::string_view json_text);

  // The file's "truncation" and "padding" apply to encode() until switched off.
  void disable_truncation() { truncation_.reset(); }
  void disable_padding() { padding_.reset(); }

  // The id of a token text: an added token first, then the model vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  // The ids of one text, without special tokens of a post-processor. Safe to
  // call from several threads at once. Throws Error for text that is not
  // UTF-8 or that the model cannot represent (no unknown token).
  std::vector<std::uint32_t> encode(std::string_view text) const;

  struct Pipeline;
  struct Truncation {
    std::size_t max_length;
    bool left;  // keep the end instead of the start
  };
  // Padding asks for at most this many tokens: a file asking for more would
  // make every encode allocate without bound.
  static constexpr std::size_t max_padding = std::size_t{1} << 20;

  struct Padding {
    std::optional<std::size_t> fixed;  // none: pad to the encoding's own length
    std::size_t multiple_of;           // 0: none
    std::uint32_t pad_id;
    bool left;
  };

 private:
  Tokenizer() = default;
  std::shared_ptr<const Pipeline> pipeline_;
  std::optional<Truncation> truncation_;
  std::optional<Padding> padding_;
};

}  // namespace halvane::tokenizer
