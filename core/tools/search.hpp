#pragma once
// The content search behind search_files: a pattern matched line by line
// over every readable UTF-8 file of a folder tree.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "tools/local_tools.hpp"
#include "util/error.hpp"

namespace halvane::tools::local {

// Flags that turn a mode off, or anchors at the very start or end of the
// text, change what a match means once lines are searched together.
inline bool whole_text_safe(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return false;
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    for (std::size_t i = at + 2; i < pattern.size() && pattern[i] != ')' && pattern[i] != ':'; ++i)
      if (pattern[i] == '-') return false;
  }
  return true;
}

// Lines are matched one by one, as a model reads them. When it is safe, a
// search over the whole file with ^ and $ at line ends finds the candidate
// lines first: it matches wherever some line matches, so only the lines it
// lands on need checking on their own.
class Matcher {
 public:
  Matcher(std::string_view pattern, bool ignore_case) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!ignore_case);
    line_ = std::make_unique<RE2>(pattern, options);
    std::string used(pattern);
    if (!line_->ok()) {
      // Not a pattern this engine reads: search for the text itself.
      used = RE2::QuoteMeta(pattern);
      line_ = std::make_unique<RE2>(used, options);
      if (!line_->ok()) throw Error(line_->error());
    }
    if (whole_text_safe(used)) {
      auto whole = std::make_unique<RE2>("(?m:" + used + ")", options);
      if (whole->ok()) whole_ = std::move(whole);
    }
  }

  bool line_matches(std::string_view line) const { return RE2::PartialMatch(line, *line_); }

  // Calls hit(line number, line text) for each matching line, in order, while
  // it answers true.
  template <class Hit>
  void each_hit(std::string_view text, Hit&& hit) const {
    const bool whole = whole_ && std::memchr(text.data(), '\r', text.size()) == nullptr;
    std::size_t start = 0;
    std::uint64_t number = 0;
    while (start < text.size()) {
      std::size_t from = start;
      if (whole) {
        // Jump to the line holding the next match of the whole text.
        re2::StringPiece found;
        if (!whole_->Match(text, start, text.size(), RE2::UNANCHORED, &found, 1)) return;
        std::size_t at = static_cast<std::size_t>(found.data() - text.data());
        std::size_t line_start = start;
        if (at > start) {
          std::size_t k = text.rfind('\n', at - 1);
          if (k != std::string_view::npos && k >= start) line_start = k + 1;
        }
        number += count_lines(text.substr(start, line_start - start));
        from = line_start;
      }
      const char* nl = static_cast<const char*>(std::memchr(text.data() + from, '\n', text.size() - from));
      std::size_t end = nl ? static_cast<std::size_t>(nl - text.data()) : text.size();
      std::string_view line = text.substr(from, end - from);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++number;
      if (line_matches(line) && !hit(number, line)) return;
      start = end + 1;
    }
  }

 private:
  static std::uint64_t count_lines(std::string_view s) {
    std::uint64_t n = 0;
    for (const char* p = s.data(); (p = static_cast<const char*>(std::memchr(p, '\n', s.data() + s.size() - p)));
         ++p)
      ++n;
    return n;
  }

  std::unique_ptr<RE2> line_;
  std::unique_ptr<RE2> whole_;
};


// Searches every plain, UTF-8 file of at most 2000000 bytes below `folder`
// (resolved), to depth 32, never entering the skipped folders nor following a
// link that leads outside. hit(text) gets "<rel>:<line>: <trimmed line>" and
// answers whether to go on.
void search_tree(const LocalTools& tools, const std::filesystem::path& folder, const Matcher& matcher,
                 const std::function<bool(std::string)>& hit);

}  // namespace halvane::tools::local
