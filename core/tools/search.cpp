#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include <re2/re2.h>

#include "tools/local_files.hpp"
#include "tools/text.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace halvane::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t hit_cap = 200;
constexpr std::size_t hit_chars = 240;
constexpr std::uint32_t search_depth = 32;
constexpr off_t largest_file = 2000000;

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

}  // namespace

ToolResult LocalTools::search(const nlohmann::json& args) const {
  std::string_view pattern = arg_str(args, "pattern");
  const bool ignore_case = opt_bool(args, "ignore_case").value_or(true);
  Matcher matcher(pattern, ignore_case);
  fs::path folder = resolve(opt_str(args, "path").value_or("."));

  std::vector<std::string> hits;
  std::string content;
  content.reserve(largest_file);
  local::walk::go(root_, folder, search_depth, [&](const local::walk::Entry& e) {
    if (e.is_folder) return local::walk::Next::go_on;
    auto fd = local::open_entry(root_, e, O_RDONLY | O_NONBLOCK);
    if (!fd) return local::walk::Next::go_on;
    struct stat st {};
    // Only plain files: a pipe or device would never end.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > largest_file)
      return local::walk::Next::go_on;
    try {
      content = local::read_all(fd->get());
    } catch (const std::exception&) {
      return local::walk::Next::go_on;
    }
    if (!utf8::valid(content)) return local::walk::Next::go_on;
    const std::string shown = rel(root_.path() / e.path);
    matcher.each_hit(content, [&](std::uint64_t number, std::string_view line) {
      std::string hit = shown;
      hit += ':';
      hit += std::to_string(number);
      hit += ": ";
      hit += utf8::prefix_chars(text::trim_space(line), hit_chars);
      hits.push_back(std::move(hit));
      return hits.size() < hit_cap;
    });
    return hits.size() >= hit_cap ? local::walk::Next::stop : local::walk::Next::go_on;
  });

  if (hits.empty()) return ToolResult::ok("No matches.");
  std::string out;
  for (const auto& hit : hits) {
    if (!out.empty()) out += '\n';
    out += hit;
  }
  if (hits.size() >= hit_cap) out += "\n\xE2\x80\xA6 stopped at " + std::to_string(hit_cap) + " matches";
  return ToolResult::ok(std::move(out));
}

}  // namespace halvane::tools
