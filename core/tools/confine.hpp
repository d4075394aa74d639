#pragma once
// Keeping paths inside a workspace folder.
//
// A path a model names is folded lexically and then walked component by
// component from an open descriptor of the root, never following a link by
// name: each symbolic link met on the way is read and its target walked in
// turn, and a target that leaves the root, a dangling link whose target would
// lie outside, a link cycle and a component that cannot be read all refuse
// the path. The result is the canonical path with every link resolved, so it
// holds no link at all when it is used.
//
// Using a resolved path opens it again from the root descriptor with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS)
// (component by component with O_NOFOLLOW on kernels without openat2), so a
// folder swapped for a link between resolving and using fails the use instead
// of escaping.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tools/fd.hpp"

namespace halvane::tools::confine {

// An open descriptor of a workspace root, kept for the life of the tools.
class Root {
 public:
  // `canonical` must be absolute with every link resolved. Throws the bare
  // system error when it cannot be opened as a folder.
  explicit Root(std::filesystem::path canonical);
  // The same, where the user named the folder `configured`, a spelling that
  // passes through links (/home linked to /var/home). Absolute paths under
  // that spelling name the same places as under the canonical one; a
  // spelling that does not lead to `canonical` is ignored.
  Root(std::filesystem::path canonical, const std::filesystem::path& configured);

  const std::filesystem::path& path() const { return path_; }
  // The folded absolute form of the configured spelling; empty when there is
  // none other than path().
  const std::filesystem::path& configured() const { return configured_; }
  int fd() const { return fd_.get(); }

 private:
  std::filesystem::path path_;
  std::filesystem::path configured_;
  Fd fd_;
};

// The message of a refused path: the input exactly as received, then
// " is outside this agent's workspace (<root>). Ask the user to change the
// agent's workspace folder if you need it."
std::string outside_message(std::string_view input, const std::filesystem::path& root);

// Whether `path` is `root` or below it, compared component by component.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Resolves the model's path text: trimmed of white space, joined to the root
// unless absolute, folded, links resolved inside the root; names that do not
// exist yet are kept. An absolute path may name the root canonically or as
// configured; the result is always canonical. Throws halvane::Error(outside_message(input, root))
// when the path leaves the workspace or cannot be resolved. Changes nothing
// on disk.
std::filesystem::path resolve(const Root& root, std::string_view input);

// The part of a resolved path below the root ("" for the root itself).
std::filesystem::path below(const Root& root, const std::filesystem::path& resolved);

// Opens a resolved path (absolute inside the root in either spelling, or
// relative to it) with
// `flags` (O_CLOEXEC and O_NOFOLLOW are added) without following any link.
// Throws the bare system error, for example "No such file or directory
// (os error 2)"; a link met on the way gives "Too many levels of symbolic
// links (os error 40)".
Fd open(const Root& root, const std::filesystem::path& resolved, int flags, mode_t mode = 0);

// Creates the folder and every missing one above it (0777 before the umask),
// never through a link, and returns it opened. Throws the bare system error.
Fd make_dirs(const Root& root, const std::filesystem::path& resolved);

// Replaces the file at a resolved path with `content` in one step: written to
// a fresh temporary file beside it (O_EXCL, never a link), synced, then
// renamed over it, so a failed write leaves the old file whole. An existing
// file keeps its permission bits. The parent folder must exist. Throws the
// bare system error (a folder at the path gives "Is a directory").
void replace_file(const Root& root, const std::filesystem::path& resolved, std::string_view content);

// For tests: resolve uses of paths with the O_NOFOLLOW walk even where the
// kernel has openat2.
void force_walk_fallback(bool on);

}  // namespace halvane::tools::confine
