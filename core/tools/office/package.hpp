#pragma once
// Office packages written into a workspace, and the rules for their paths.
//
// A package is an ordered list of parts that becomes a ZIP archive (zip.hpp)
// and replaces its target in one step: the bytes go to a fresh file beside the
// target, are flushed to disk, and the file is renamed over the target. A
// reader sees the old file or the complete new one, a failure leaves the
// target as it was, and a symbolic link planted at the target (or at any
// temporary name) is replaced or refused, never written through.
//
// The paths handed in here are already confined to the workspace by the
// caller; nothing here resolves them. Written into a workspace, the folder is
// opened beneath the workspace's root descriptor without following any link
// (tools/confine.hpp), so a folder swapped for a link after the path was
// confined fails the write instead of leading outside.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvane::tools {
class LocalTools;
namespace confine {
class Root;
}
}  // namespace halvane::tools

namespace halvane::office {

struct Part {
  std::string name;     // ZIP entry name: "/" separators, no leading "/"
  std::string content;  // bytes
};
using PartList = std::vector<Part>;

// The parts as a ZIP archive, in list order.
std::string package_bytes(const PartList& parts);

// Where a writer's file goes: a path inside a workspace together with the
// workspace's root, or a bare path written by name (a caller's own folder:
// tests, benchmarks).
struct Destination {
  Destination(std::filesystem::path path) : path(std::move(path)) {}  // implicit: a bare path
  Destination(const tools::confine::Root& root, std::filesystem::path path)
      : path(std::move(path)), root(&root) {}

  std::filesystem::path path;
  const tools::confine::Root* root = nullptr;  // outlives the write
};

// Writes the parts as a ZIP archive over `target`.
// Errors: "creating <temporary path>: <os error>" when the folder or the
// temporary file cannot be opened (a link in the folder's path gives "Too
// many levels of symbolic links (os error 40)"), else the archive writer's or
// the system's error text.
void write_package(const Destination& target, const PartList& parts);

// Replaces `target` with `bytes` the same way, through a unique temporary
// file named after the target with the extension "tmp-office" and a random
// tag, created and renamed within the one open folder. Errors as
// write_package.
void replace_file(const Destination& target, std::string_view bytes);

// Whether anything (a link included) is at `target` now, looked up the way
// replace_file reaches it; false when its folder cannot be reached.
bool exists(const Destination& target);

// The output path for a writer whose files end in `extension` (lower case):
// the path itself when its extension already matches in ASCII letter case
// ("Report.DOCX"), else the path with its extension replaced ("notes.txt" to
// "notes.docx", "summary.tar.gz" to "summary.tar.docx") or added ("plan" and
// ".docx" have none: "plan.docx", ".docx.docx").
std::filesystem::path output_path(const std::filesystem::path& path, std::string_view extension);

// Confines a path text from a model to the workspace: an absolute path inside
// it, or an error that tells the model why not.
using Resolve = std::function<std::filesystem::path(std::string_view)>;

// The output path of a writer's tool call: the string argument "path",
// confined by LocalTools::resolve of `local`, with the writer's extension
// (output_path), and its folder created beneath the workspace root. A path
// whose extension was changed is confined again, so a link at the new name
// cannot lead outside.
// Errors: "missing string argument `path`", those of resolve, and those of
// make_parent_folders.
std::filesystem::path target(const nlohmann::json& args, std::string_view extension, const tools::LocalTools& local);

// Creates the folder that will hold `path` (inside the root), with every
// missing ancestor, never through a link.
// Errors: the system's error text, without context.
void make_parent_folders(const tools::confine::Root& root, const std::filesystem::path& path);

// The text a writer's tool call answers with: "Created reports/q3.docx: about
// 120 words", or "Overwrote ..." when something existed at the path before.
// `shown_path` is the path as models see it, relative to the workspace.
std::string done_text(std::string_view shown_path, bool existed, std::string_view summary);

}  // namespace halvane::office
