#pragma once
// The "normalizer" of a tokenizer.json file: rewrites the text before it is
// split into words.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace halvane::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string apply(std::string_view text) const = 0;
  // Given that the first `span` bytes of text stand for the first character
  // of the input, how many leading bytes of apply(text) do (0 when it was
  // dropped). Metaspace's "first" scheme asks where a word began. This
  // default suits normalisers that rewrite each character on its own.
  virtual std::size_t start_span(std::string_view text, std::size_t span) const {
    return span == 0 ? 0 : apply(text.substr(0, span)).size();
  }
};

// nullptr for a null record; throws Error for a record we cannot honour,
// naming the normalizer type that is not supported.
std::unique_ptr<const Normalizer> parse_normalizer(const nlohmann::json& record);

}  // namespace halvane::tokenizer
