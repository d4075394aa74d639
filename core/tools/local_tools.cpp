/*
 * Builds the tool runtime for a workspace, describes its tools as JSON schemas and routes each
 * call by name. create() fixes the root and the two switches, which tools() and call() both
 * consult, so a tool that is switched off is neither offered nor run. File calls go through a
 * table of member pointers and are handed to runtime::blocking, while run_command is awaited on
 * the plugged-in terminal. Exceptions from either become error results before call() finishes.
 */
#include "tools/local_tools.hpp"

#include <system_error>

#include "runtime/os_error.hpp"
#include "runtime/runtime.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace halvane::tools {

namespace fs = std::filesystem;

namespace {

nlohmann::json property(const char* type, const char* description = nullptr) {
  // nlohmann::json reads a braced list of pairs that start with strings as an object, so this
  // gives an object with one key and not an array.
  nlohmann::json p = {{"type", type}};
  if (description) p["description"] = description;
  return p;
}

ToolSpec spec(const char* name, const char* description, nlohmann::json properties,
              std::vector<std::string> required) {
  nlohmann::json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // With nothing required the key is left out altogether, as for list_files.
  if (!required.empty()) schema["required"] = std::move(required);
  return {name, description, std::move(schema)};
}

using Operation = ToolResult (LocalTools::*)(const nlohmann::json&) const;

// The names must match those in file_specs(): one offered there but missing here would be answered
// as an unknown tool.
Operation file_operation(std::string_view name) {
  if (name == "list_files") return &LocalTools::list;
  if (name == "read_file") return &LocalTools::read;
  if (name == "write_file") return &LocalTools::write;
  if (name == "edit_file") return &LocalTools::edit;
  if (name == "search_files") return &LocalTools::search;
  return nullptr;
}

// Reads the exception being handled, so it has to be called from inside a catch block.
ToolResult failure_result() { return ToolResult::error(error_text(std::current_exception())); }

}  // namespace

std::shared_ptr<LocalTools> LocalTools::create(const fs::path& folder, bool files, bool terminal,
                                               LocalExtras extras) {
  std::error_code ec;
  // A folder that already exists is no error. This has to come before fs::canonical, which fails
  // on a path that does not exist.
  fs::create_directories(folder, ec);
  if (ec) with_context("creating workspace " + folder.string(), [&] { runtime::throw_os_error(ec); });
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) runtime::throw_os_error(ec);
  // The folder as configured stays a valid spelling: the model is told that
  // one, and it may pass through links.
  return std::make_shared<LocalTools>(confine::Root(std::move(canonical), folder), files, terminal,
                                      std::move(extras));
}

LocalTools::LocalTools(confine::Root root, bool files, bool terminal, LocalExtras extras)
    : root_(std::move(root)), files_(files), terminal_(terminal), extras_(std::move(extras)) {}

fs::path LocalTools::resolve(std::string_view path) const { return confine::resolve(root_, path); }

std::string LocalTools::rel(const fs::path& path) const {
  if (path.is_absolute() && !confine::is_within(path, root())) return utf8::repair(path.native());
  fs::path part = path.is_absolute() ? confine::below(root_, path) : path;
  std::string out;
  // Joining the components anew drops the empty one a trailing slash leaves and any doubled
  // separators: "src//lib/" becomes "src/lib".
  for (const auto& c : part) {
    if (c.empty()) continue;
    if (!out.empty()) out += '/';
    out += utf8::repair(c.native());
  }
  return out;
}

std::vector<ToolSpec> LocalTools::file_specs() {
  return {
      spec("list_files", "List files and folders in your workspace as a tree.",
           {{"path", property("string", "Folder relative to the workspace (default \".\")")},
            {"depth", property("integer", "Levels to show, 1-6 (default 2)")}},
           {}),
      spec("read_file", "Read a text file from your workspace, with line numbers.",
           {{"path", property("string")},
            {"offset", property("integer", "First line to read (1-based)")},
            {"limit", property("integer", "Number of lines (default 2000)")}},
           {"path"}),
      spec("write_file", "Create or overwrite a file in your workspace. Parent folders are created.",
           {{"path", property("string")}, {"content", property("string")}}, {"path", "content"}),
      spec("edit_file", "Replace exact text in a file. old_text must match exactly once unless replace_all is true.",
           {{"path", property("string")},
            {"old_text", property("string")},
            {"new_text", property("string")},
            {"replace_all", property("boolean")}},
           {"path", "old_text", "new_text"}),
      spec("search_files",
           "Search file contents in your workspace with a regular expression. Returns file:line: text.",
           {{"pattern", property("string")},
            {"path", property("string", "Folder to search (default the whole workspace)")},
            {"ignore_case", property("boolean")}},
           {"pattern"}),
  };
}

std::vector<ToolSpec> LocalTools::tools() {
  std::vector<ToolSpec> out;
  if (files_) out = file_specs();
  // The switch alone is not enough: without a plugged-in terminal there is no spec to offer, and
  // call() makes the same test.
  if (terminal_ && extras_.terminal) out.push_back(extras_.terminal->spec());
  return out;
}

asio::awaitable<ToolResult> LocalTools::call(std::string name, nlohmann::json args) {
  if (!args.is_object()) co_return ToolResult::error("tool arguments must be a JSON object");
  // With files off the table is not consulted, so the file tool names fall through to the unknown
  // tool answer at the end. The lambda borrows op and args by reference; this coroutine's frame
  // keeps both alive until the await is over.
  if (Operation op = files_ ? file_operation(name) : nullptr) {
    // File work blocks; keep it off the runtime's threads.
    co_return co_await runtime::blocking([this, &op, &args]() -> ToolResult {
      try {
        return (this->*op)(args);
      } catch (...) {
        return failure_result();
      }
    });
  }
  if (terminal_ && extras_.terminal && name == "run_command") {
    std::optional<ToolResult> result;
    try {
      result = co_await extras_.terminal->run(*this, std::move(args));
    } catch (...) {
      result = failure_result();
    }
    // Set on both paths above, by the terminal's answer or by the catch block, so there is a value
    // to move out.
    co_return std::move(*result);
  }
  co_return ToolResult::error("unknown tool " + name);
}

std::string if_empty(std::string text, std::string_view fallback) {
  if (text.empty()) return std::string(fallback);
  return text;
}

}  // namespace halvane::tools
