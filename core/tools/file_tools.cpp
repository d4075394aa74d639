/*
 * Lists, reads, writes and edits files of the workspace for tool calls. A path argument goes
 * through resolve first, and the file is then reached from root_ by confine or by the walk, so the
 * boundary is held again at the moment of use. Requests that cannot be met as asked come back as
 * ToolResult::error, while system failures are thrown, with the path added where with_context
 * wraps the step. Output is bounded: listings by entries, file text by bytes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "runtime/os_error.hpp"
#include "tools/local_files.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace halvane::tools {

namespace fs = std::filesystem;

namespace local {

// Returns nothing on failure, so an entry that cannot be opened costs a listing just its size. A
// link is resolved anew from the root, which refuses one that leads outside. Anything else is
// opened from the walk's folder descriptor, which must still be open, and O_NOFOLLOW keeps a link
// put in its place since then from being followed.
std::optional<Fd> open_entry(const confine::Root& root, const walk::Entry& entry, int flags) {
  try {
    if (entry.is_link) {
      fs::path target = confine::resolve(root, (root.path() / entry.path).native());
      return confine::open(root, target, flags);
    }
    Fd fd(::openat(entry.dir_fd, entry.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return fd;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The hint sets just the first buffer size; reading goes on to the end of the file, doubling a
// full buffer. A file of 10000 bytes gets a buffer of 10001, which leaves one byte free for the
// read that finds the end. On a read error out is left empty.
void read_into(int fd, std::string& out, std::size_t size_hint) {
  struct stat st {};
  if (size_hint == 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) size_hint = static_cast<std::size_t>(st.st_size);
  // One byte more than expected, so the read that finds the end needs no growth.
  out.resize(std::max<std::size_t>(size_hint + 1, 4096));
  std::size_t size = 0;
  for (;;) {
    if (size == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      runtime::throw_os_error(errno);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  out.resize(size);
}

std::string read_all(int fd) {
  std::string out;
  read_into(fd, out);
  return out;
}

}  // namespace local

namespace {

constexpr std::size_t list_cap = 400;
constexpr std::size_t read_budget = 200000;
constexpr std::size_t binary_probe = 8000;
constexpr std::uint64_t default_limit = 2000;

// Stops at the largest value instead of wrapping. With skip 1 and the largest limit, a plain sum
// would be 0 and the window would show nothing.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// read_file's numbered window, read in pieces so that neither a huge file nor
// a huge line is ever held whole.
class LineWindow {
 public:
  LineWindow(std::uint64_t skip, std::uint64_t limit) : skip_(skip), end_(saturating_add(skip, limit)) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const char* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
      std::size_t n = nl ? static_cast<std::size_t>(nl - bytes.data()) : bytes.size();
      keep(bytes.substr(0, n));
      pending_ = true;
      if (!nl) return;
      finish_line();
      bytes.remove_prefix(n + 1);
    }
  }

  // Call once, after the last feed: it moves out_ away, and total_ is the file's line count only
  // then. A window past the last line gives the same text as an empty file.
  std::string finish() {
    if (pending_) finish_line();
    if (end_ < total_) {
      out_ += "\xE2\x80\xA6 " + std::to_string(total_) + " lines in total; read further with `offset`\n";
    }
    return out_.empty() ? "(empty file)" : std::move(out_);
  }

 private:
  bool showing(std::uint64_t number) const { return !stopped_ && number > skip_ && number <= end_; }

  void keep(std::string_view part) {
    // The line being read is not in total_ yet, hence the + 1.
    if (!showing(total_ + 1)) return;
    // A line longer than the whole budget is kept only up to it: the output
    // ends after such a line anyway.
    constexpr std::size_t room = read_budget + 1;
    if (line_.size() < room) line_.append(part.substr(0, room - line_.size()));
  }

  void finish_line() {
    ++total_;
    pending_ = false;
    // Lines outside the window are just counted. keep stored nothing for them, so line_ is still
    // empty for the next one.
    if (!showing(total_)) return;
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    char number[32];
    std::snprintf(number, sizeof number, "%5" PRIu64 "  ", total_);
    out_ += number;
    out_ += utf8::repair(line);
    out_ += '\n';
    line_.clear();
    // Checked after the line is added, so the output may end somewhat above the budget.
    if (out_.size() > read_budget) {
      out_ += "\xE2\x80\xA6 truncated; read further with `offset`\n";
      stopped_ = true;
    }
  }

  std::uint64_t skip_;
  std::uint64_t end_;
  std::uint64_t total_ = 0;
  bool pending_ = false;
  bool stopped_ = false;
  std::string line_;
  std::string out_;
};

std::string count_text(std::uint64_t n) { return std::to_string(n); }

}  // namespace

ToolResult LocalTools::list(const nlohmann::json& args) const {
  fs::path folder = resolve(opt_str(args, "path").value_or("."));
  std::uint64_t depth = std::clamp<std::uint64_t>(opt_u64(args, "depth").value_or(2), 1, 6);
  std::vector<std::string> lines;
  local::walk::go(root_, folder, static_cast<std::uint32_t>(depth), [&](const local::walk::Entry& e) {
    std::string line(2 * e.depth, ' ');
    line += utf8::repair(e.name);
    if (e.is_folder) {
      // O_PATH is enough for fstat; it needs no read permission on the file and does not wait on a
      // FIFO.
      line += '/';
    } else if (auto fd = local::open_entry(root_, e, O_PATH)) {
      struct stat st {};
      if (::fstat(fd->get(), &st) == 0) line += "  (" + local::human(static_cast<std::uint64_t>(st.st_size)) + ")";
    }
    lines.push_back(std::move(line));
    // Stops as the 400th entry goes in, so a folder of exactly 400 gets the closing note too.
    return lines.size() >= list_cap ? local::walk::Next::stop : local::walk::Next::go_on;
  });
  if (lines.empty()) return ToolResult::ok(if_empty(rel(folder), "the workspace") + " is empty");
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  if (lines.size() >= list_cap)
    out += "\n\xE2\x80\xA6 stopped at " + count_text(list_cap) + " entries; list a subfolder for more";
  return ToolResult::ok(std::move(out));
}

ToolResult LocalTools::read(const nlohmann::json& args) const {
  fs::path path = resolve(arg_str(args, "path"));
  const std::string shown = rel(path);
  const std::string context = "reading " + shown;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  Fd fd = with_context(context, [&] { return confine::open(root_, path, O_RDONLY | O_NONBLOCK); });
  // offset and limit do not apply to extracted text; it is clipped to the budget instead.
  if (extras_.office && extras_.office->is_office_file(path)) {
    std::string text = with_context(context, [&] { return extras_.office->extract_text(path, fd.get()); });
    return ToolResult::ok(clip(text, read_budget));
  }
  return with_context(context, [&] {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) runtime::throw_os_error(errno);
    std::uint64_t offset = opt_u64(args, "offset").value_or(1);
    LineWindow window(offset == 0 ? 0 : offset - 1, opt_u64(args, "limit").value_or(default_limit));
    std::string head;
    bool probed = false;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        runtime::throw_os_error(errno);
      }
      std::string_view got(buf, static_cast<std::size_t>(n));
      // Reads may be short, so head gathers bytes until it has 8000 or the file ends, and nothing
      // reaches the window before the check. A NUL at index 7999 refuses the file, one at 8000
      // does not.
      if (!probed) {
        // Only the first bytes decide whether a file is binary.
        head.append(got);
        if (n > 0 && head.size() < binary_probe) continue;
        probed = true;
        if (std::string_view(head).substr(0, binary_probe).find('\0') != std::string_view::npos) {
          return ToolResult::error(shown + " is a binary file (" + local::human(static_cast<std::uint64_t>(st.st_size)) +
                                   "). Use run_command with a converter (e.g. pdftotext) to read it.");
        }
        window.feed(head);
        head = {};
      } else {
        window.feed(got);
      }
      // Tested last, because a file below 8000 bytes is checked and fed on the read that returns
      // 0.
      if (n == 0) break;
    }
    return ToolResult::ok(window.finish());
  });
}

ToolResult LocalTools::write(const nlohmann::json& args) const {
  fs::path path = resolve(arg_str(args, "path"));
  std::string_view content = arg_str(args, "content");
  fs::path rel_path = confine::below(root_, path);
  Fd parent = confine::make_dirs(root_, rel_path.parent_path());
  struct stat st {};
  // Looked up before the replacement, after which the name would be there in either case; it just
  // picks the word in the result. The root itself has an empty rel_path and so no name to look up.
  const bool existed = !rel_path.empty() &&
                       ::fstatat(parent.get(), rel_path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  confine::replace_file(root_, path, content);
  return ToolResult::ok(std::string(existed ? "Overwrote" : "Created") + " " + rel(path) + " (" +
                        local::human(content.size()) + ")");
}

ToolResult LocalTools::edit(const nlohmann::json& args) const {
  fs::path path = resolve(arg_str(args, "path"));
  std::string_view old_text = arg_str(args, "old_text");
  std::string_view new_text = arg_str(args, "new_text");
  const bool replace_all = opt_bool(args, "replace_all").value_or(false);
  // An empty old_text would "match" between every character.
  if (old_text.empty()) return ToolResult::error("old_text is empty. Give the exact text to replace.");
  const std::string shown = rel(path);
  std::string content = with_context("reading " + shown, [&] {
    Fd fd = confine::open(root_, path, O_RDONLY | O_NONBLOCK);
    std::string bytes = local::read_all(fd.get());
    if (!utf8::valid(bytes)) throw Error("the file is not valid UTF-8 text");
    return bytes;
  });
  // The search goes on behind each match, as the replacement below does, so both see the same
  // matches: "aa" counts twice in "aaaa", not three times.
  std::uint64_t count = 0;
  for (std::size_t at = content.find(old_text); at != std::string::npos;
       at = content.find(old_text, at + old_text.size()))
    ++count;
  if (count == 0) return ToolResult::error("old_text was not found. Read the file again and copy the text exactly.");
  if (count > 1 && !replace_all) {
    return ToolResult::error("old_text appears " + count_text(count) +
                             " times. Include more surrounding lines to make it unique, or set replace_all.");
  }
  std::string updated;
  updated.reserve(content.size() + count * new_text.size());
  std::size_t from = 0;
  // from moves through the old content, so a new_text that contains old_text is not replaced
  // again.
  for (std::size_t at = content.find(old_text); at != std::string::npos; at = content.find(old_text, from)) {
    updated.append(content, from, at - from);
    updated.append(new_text);
    from = at + old_text.size();
  }
  updated.append(content, from);
  confine::replace_file(root_, path, updated);
  return ToolResult::ok("Edited " + shown + " (" + count_text(count) + " replacement" + (count == 1 ? "" : "s") + ")");
}

}  // namespace halvane::tools
