#pragma once
// The content search behind search_files: a pattern matched line by line
// over every readable UTF-8 file of a folder tree.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/local_tools.hpp"

namespace re2 {
class RE2;
}

namespace halvane::tools::local {

// Lines are matched one by one, as a model reads them. To find them fast, a
// plain text that every match holds (the "needle") or else the expression
// run over the whole file with ^ and $ at line ends picks the candidate
// lines first: either finds something wherever some line matches, so only the
// lines they land on need checking on their own.
class Matcher {
 public:
  // Case-insensitive when asked. A pattern the engine cannot read is searched
  // for as plain text, always ignoring case; when even that fails, the
  // engine's error is thrown.
  Matcher(std::string_view pattern, bool ignore_case);
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  bool line_matches(std::string_view line) const;

  // Calls hit(line number, line text) for each matching line of `text`, in
  // order, while it answers true. Lines are split as read_file splits them.
  void each_hit(std::string_view text, const std::function<bool(std::uint64_t, std::string_view)>& hit) const;

 private:
  // Where the next candidate match starts, from `start` on.
  bool next_candidate(std::string_view text, std::size_t start, std::size_t& at) const;

  std::string needle_;
  std::size_t rare_ = 0;  // the needle's byte looked for first
  std::unique_ptr<re2::RE2> line_;
  std::unique_ptr<re2::RE2> whole_;
};

// Searches every plain, UTF-8 file of at most 2000000 bytes below `folder`
// (resolved), to depth 32, never entering the skipped folders nor following a
// link that leads outside. hit(text) gets "<rel>:<line>: <trimmed line>" and
// answers whether to go on.
void search_tree(const LocalTools& tools, const std::filesystem::path& folder, const Matcher& matcher,
                 const std::function<bool(std::string)>& hit);

}  // namespace halvane::tools::local
