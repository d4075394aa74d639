#pragma once
// A thin pull parser over libxml2's text reader, set up for hostile input:
// no DTD loading, no network, no entity substitution, and the parser's own
// depth and text-node caps left on.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::office::read {

class Pull {
 public:
  enum Kind { Start, End, Empty, Text, EntityRef, Other, Done };
  explicit Pull(std::string_view xml);
  // Reads what `source` hands out: a count of bytes, 0 at the end, -1 on a
  // failure (which ends the parse with an error).
  using Source = std::function<int(char* buf, int size)>;
  explicit Pull(Source source);
  ~Pull();
  Pull(const Pull&) = delete;
  Pull& operator=(const Pull&) = delete;

  // The next event; a parser error is thrown with the parser's message.
  Kind next();
  // Element or entity name as written (with its prefix) and its local part.
  std::string_view name() const;
  std::string_view local() const;
  std::string_view text() const;
  // The first attribute whose name after its last colon is `local_name`.
  std::optional<std::string> attr(std::string_view local_name);

 private:
  std::unique_ptr<Source> source_;
  void* reader_ = nullptr;
  std::string error_;
};

inline std::string_view local_part(std::string_view name) {
  std::size_t c = name.rfind(':');
  return c == std::string_view::npos ? name : name.substr(c + 1);
}

}  // namespace halvane::office::read
