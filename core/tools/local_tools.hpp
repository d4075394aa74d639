#pragma once
// The tool runtime over one agent's workspace folder: the five file tools
// (list_files, read_file, write_file, edit_file, search_files) when `files` is
// on, and run_command when `terminal` is on. Every path a model names goes
// through resolve(), and every path shown to it is rel() of the result.
//
// Every call answers with a ToolResult; failures become results with
// is_error set, their text the message and its causes joined by ": ".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tools/confine.hpp"
#include "tools/tool.hpp"

namespace halvane::tools {

class LocalTools;

// run_command, built on its own and plugged into LocalTools, which offers its
// spec after the file tools and dispatches "run_command" to it when the
// terminal is on. Failures it throws become error results.
class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual ToolSpec spec() const = 0;
  // `tools` is the runtime the call came through (root, resolve, rel); it
  // outlives the call.
  virtual asio::awaitable<ToolResult> run(const LocalTools& tools, nlohmann::json args) const = 0;
};

// The office text extractor read_file hands Word, presentation and
// spreadsheet files to. Without one, such files are read like any other file
// (and so mostly answered as binary).
class OfficeReader {
 public:
  virtual ~OfficeReader() = default;
  // By the file name's extension alone.
  virtual bool is_office_file(const std::filesystem::path& path) const = 0;
  // The file's text; failures are thrown as halvane::Error. `fd` is the file
  // opened read-only inside the workspace (read through it, or through
  // "/proc/self/fd/<fd>" for a library that wants a name); `path` is the
  // resolved path, for the extension.
  virtual std::string extract_text(const std::filesystem::path& path, int fd) const = 0;
};

struct LocalExtras {
  std::shared_ptr<const Terminal> terminal = nullptr;
  std::shared_ptr<const OfficeReader> office = nullptr;
};

class LocalTools final : public ToolRuntime {
 public:
  // Creates the folder (and missing parents) when needed, then keeps its
  // canonical path as root. A folder that cannot be created fails with the
  // context "creating workspace <folder>"; canonicalisation with the bare
  // system error.
  static std::shared_ptr<LocalTools> create(const std::filesystem::path& folder, bool files, bool terminal,
                                            LocalExtras extras = {});

  const std::filesystem::path& root() const { return root_.path(); }
  const confine::Root& root_handle() const { return root_; }
  bool files() const { return files_; }
  bool terminal() const { return terminal_; }

  // An absolute path inside the workspace for the model's path text, or
  // halvane::Error "<input> is outside this agent's workspace (<root>). Ask
  // the user to change the agent's workspace folder if you need it."
  std::filesystem::path resolve(std::string_view path) const;
  // How tools name a path to the model: relative to the root with "/"
  // separators ("" for the root); a path outside is shown whole.
  std::string rel(const std::filesystem::path& path) const;

  std::vector<ToolSpec> tools() override;
  asio::awaitable<ToolResult> call(std::string name, nlohmann::json args) override;

  // The file tools, run on the calling thread; failures are thrown.
  ToolResult list(const nlohmann::json& args) const;
  ToolResult read(const nlohmann::json& args) const;
  ToolResult write(const nlohmann::json& args) const;
  ToolResult edit(const nlohmann::json& args) const;
  ToolResult search(const nlohmann::json& args) const;

  // The five file tool specs, in offer order.
  static std::vector<ToolSpec> file_specs();

  LocalTools(confine::Root root, bool files, bool terminal, LocalExtras extras);

 private:
  confine::Root root_;
  bool files_;
  bool terminal_;
  LocalExtras extras_;
};

// The text itself, or the fallback when it is empty.
std::string if_empty(std::string text, std::string_view fallback);

namespace local {

// "512 B", "1.5 KB", "3.0 MB".
std::string human(std::uint64_t bytes);

// Folders listings and searches never enter (their own entry is listed).
bool never_entered(std::string_view name);

namespace walk {

struct Entry {
  std::filesystem::path path;  // below the root
  std::string name;            // the raw file name
  int dir_fd;                  // the open folder holding it, valid during the visit
  bool is_folder;              // its own type; a link to a folder is not one
  bool is_link;
  std::uint32_t depth;
};

enum class Next { go_on, stop };

// Walks a folder (given below the root) depth first, entries sorted by the
// bytes of their names, entering folders (never links) while depth + 1 is
// below max_depth and skipping the never-entered names. Folders that cannot
// be read are passed over.
Next go(const confine::Root& root, const std::filesystem::path& folder, std::uint32_t max_depth,
        const std::function<Next(const Entry&)>& visit);

}  // namespace walk
}  // namespace local

}  // namespace halvane::tools
