#pragma once
// The "pre_tokenizer" of a tokenizer.json file: cuts normalised text into the
// words that the model then splits into tokens.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace halvane::tokenizer {

struct Piece {
  std::string text;
  // How many leading bytes stand for the first character of the input text
  // (normalisers may have turned it into several, or dropped it: then 0).
  // Metaspace's "first" scheme asks whether a piece begins there.
  std::size_t start_span = 0;
};

// The start span of the part [b, e) of a piece whose start span is `span`.
inline std::size_t sub_span(std::size_t span, std::size_t b, std::size_t e) {
  return b < span ? (span < e ? span : e) - b : 0;
}

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces the pieces by their parts, in order; empty parts are dropped.
  virtual void apply(std::vector<Piece>& pieces) const = 0;
};

// nullptr for a null record; throws Error for a record we cannot honour,
// naming the pre-tokenizer type that is not supported.
std::unique_ptr<const PreTokenizer> parse_pre_tokenizer(const nlohmann::json& record);

}  // namespace halvane::tokenizer
