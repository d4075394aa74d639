#include <cctype>
#include <cstring>

#include <re2/re2.h>

#include "tools/search.hpp"
#include "util/error.hpp"

namespace halvane::tools::local {

namespace {

// Flags that turn a mode off, or anchors at the very start or end of the
// text, change what a match means once lines are searched together.
bool whole_text_safe(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return false;
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    for (std::size_t i = at + 2; i < pattern.size() && pattern[i] != ')' && pattern[i] != ':'; ++i)
      if (pattern[i] == '-') return false;
  }
  return true;
}

constexpr const char* special = "\\.+*?()|[]{}^$";

// No character with a meaning of its own in a pattern.
bool plain_text(std::string_view pattern) {
  return !pattern.empty() && pattern.find_first_of(special) == std::string_view::npos;
}

// The plain text every match of the pattern starts with, when it is long
// enough to be worth looking for: the characters before the first one with a
// meaning of its own, less the last when a quantifier may drop it. Empty when
// an alternative could match without it.
std::string required_prefix(std::string_view pattern) {
  if (pattern.find('|') != std::string_view::npos) return {};
  std::size_t end = pattern.find_first_of(special);
  if (end == std::string_view::npos) end = pattern.size();
  std::string_view prefix = pattern.substr(0, end);
  if (end < pattern.size() && (pattern[end] == '?' || pattern[end] == '*' || pattern[end] == '{')) {
    // The quantifier binds to the last character, whole when it is UTF-8.
    std::size_t last = prefix.size();
    while (last > 0 && (static_cast<unsigned char>(prefix[last - 1]) & 0xC0) == 0x80) --last;
    prefix = prefix.substr(0, last == 0 ? 0 : last - 1);
  }
  return prefix.size() >= 3 ? std::string(prefix) : std::string();
}

// Whether a byte may belong to a character that matches others when case is
// ignored.
bool folds(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || std::isalpha(b);
}

// A rough rank of how often a byte turns up in text and code.
int commonness(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b == ' ') return 10;
  if (b && std::strchr("etaoinsrhl", b)) return 9;
  if (b >= 'a' && b <= 'z') return 8;
  if (b && std::strchr("\t.,;:()=-'\"/", b)) return 7;
  if ((b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return 6;
  if (b >= 0x80) return 4;
  return 5;
}

// Line feeds in s, sixteen bytes at a time: each lane of `lanes` counts the
// feeds it saw, emptied into n before it can overflow.
std::uint64_t count_lines(std::string_view s) {
  typedef unsigned char Bytes __attribute__((vector_size(16)));
  const Bytes feed = {'\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'};
  std::uint64_t n = 0;
  std::size_t i = 0;
  while (i + 16 <= s.size()) {
    Bytes lanes = {};
    for (int round = 0; round < 255 && i + 16 <= s.size(); ++round, i += 16) {
      Bytes chunk;
      std::memcpy(&chunk, s.data() + i, 16);
      lanes -= reinterpret_cast<Bytes>(chunk == feed);  // a match is all ones, so -1
    }
    for (int k = 0; k < 16; ++k) n += lanes[k];
  }
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
}

}  // namespace

Matcher::Matcher(std::string_view pattern, bool ignore_case) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!ignore_case);
  line_ = std::make_unique<RE2>(pattern, options);
  std::string used(pattern);
  const bool literal = !line_->ok();
  if (literal) {
    // Not a pattern this engine reads: search for the text itself. The model
    // meant an expression, so its letter case is no guide: the text is
    // looked for in any case.
    ignore_case = true;
    options.set_case_sensitive(false);
    used = RE2::QuoteMeta(pattern);
    line_ = std::make_unique<RE2>(used, options);
    if (!line_->ok()) throw Error(line_->error());
  }
  std::string required = literal || plain_text(used) ? std::string(pattern) : required_prefix(used);
  if (!ignore_case) {
    needle_ = std::move(required);
  } else {
    // Ignoring case, only bytes that no letter folds to stay exact: take the
    // longest run of ASCII characters that are not letters.
    for (std::size_t i = 0; i < required.size();) {
      std::size_t j = i;
      while (j < required.size() && !folds(required[j])) ++j;
      if (j - i > needle_.size()) needle_ = required.substr(i, j - i);
      i = j + 1;
    }
  }
  for (std::size_t i = 1; i < needle_.size(); ++i)
    if (commonness(needle_[i]) < commonness(needle_[rare_])) rare_ = i;
  if (needle_.empty() && whole_text_safe(used)) {
    auto whole = std::make_unique<RE2>("(?m:" + used + ")", options);
    if (whole->ok()) whole_ = std::move(whole);
  }
}

Matcher::~Matcher() = default;

bool Matcher::line_matches(std::string_view line) const { return RE2::PartialMatch(line, *line_); }

void Matcher::each_hit(std::string_view text, const std::function<bool(std::uint64_t, std::string_view)>& hit) const {
  // Lines found through the needle are checked one by one, so carriage
  // returns cannot mislead it; the whole-text expression they can ("a$"
  // before "\r\n"), so such files are searched line by line.
  const bool jump = !needle_.empty() || (whole_ && std::memchr(text.data(), '\r', text.size()) == nullptr);
  std::size_t start = 0;
  std::uint64_t number = 0;
  while (start < text.size()) {
    std::size_t from = start;
    if (jump) {
      std::size_t at = 0;
      if (!next_candidate(text, start, at)) return;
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

bool Matcher::next_candidate(std::string_view text, std::size_t start, std::size_t& at) const {
  if (!needle_.empty()) {
    // Look for the needle's rarest byte, then compare the whole needle.
    const std::size_t n = needle_.size();
    for (std::size_t from = start; from + n <= text.size();) {
      const char* p = static_cast<const char*>(
          std::memchr(text.data() + from + rare_, needle_[rare_], text.size() - from - n + 1));
      if (!p) return false;
      std::size_t candidate = static_cast<std::size_t>(p - text.data()) - rare_;
      if (std::memcmp(text.data() + candidate, needle_.data(), n) == 0) {
        at = candidate;
        return true;
      }
      from = candidate + 1;
    }
    return false;
  }
  re2::StringPiece found;
  if (!whole_->Match(text, start, text.size(), RE2::UNANCHORED, &found, 1)) return false;
  at = static_cast<std::size_t>(found.data() - text.data());
  return true;
}

}  // namespace halvane::tools::local
