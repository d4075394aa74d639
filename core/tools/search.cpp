#include "tools/search.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "tools/local_files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace halvane::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t hit_cap = 200;
constexpr std::size_t hit_chars = 240;
constexpr std::uint32_t search_depth = 32;
constexpr off_t largest_file = 2000000;

}  // namespace

namespace local {

void search_tree(const LocalTools& tools, const fs::path& folder, const Matcher& matcher,
                 const std::function<bool(std::string)>& hit) {
  const confine::Root& root = tools.root_handle();
  std::string content;  // one file at a time, reused
  bool go_on = true;
  walk::go(root, folder, search_depth, [&](const walk::Entry& e) {
    if (e.is_folder) return walk::Next::go_on;
    auto fd = open_entry(root, e, O_RDONLY | O_NONBLOCK);
    if (!fd) return walk::Next::go_on;
    struct stat st {};
    // Only plain files: a pipe or device would never end.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > largest_file)
      return walk::Next::go_on;
    try {
      read_into(fd->get(), content, static_cast<std::size_t>(st.st_size));
    } catch (const std::exception&) {
      return walk::Next::go_on;
    }
    if (!utf8::valid(content)) return walk::Next::go_on;
    std::string shown;  // worked out at the first hit only
    matcher.each_hit(content, [&](std::uint64_t number, std::string_view line) {
      if (shown.empty()) shown = tools.rel(e.path);
      std::string text = shown;
      text += ':';
      text += std::to_string(number);
      text += ": ";
      text += utf8::prefix_chars(text::trim(line), hit_chars);
      go_on = hit(std::move(text));
      return go_on;
    });
    return go_on ? walk::Next::go_on : walk::Next::stop;
  });
}

}  // namespace local

ToolResult LocalTools::search(const nlohmann::json& args) const {
  std::string_view pattern = arg_str(args, "pattern");
  const bool ignore_case = opt_bool(args, "ignore_case").value_or(true);
  local::Matcher matcher(pattern, ignore_case);
  fs::path folder = resolve(opt_str(args, "path").value_or("."));

  std::vector<std::string> hits;
  local::search_tree(*this, folder, matcher, [&](std::string hit) {
    hits.push_back(std::move(hit));
    return hits.size() < hit_cap;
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
