#pragma once
// Agents' workspace folders, the files a user sends with a message, and the
// identifiers the engine makes from the clock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "types/agent.hpp"
#include "util/clock.hpp"
#include "util/record.hpp"

namespace halvane::engine {

using u128 = unsigned __int128;

// Nanoseconds since the Unix epoch; 0 when the clock reads earlier.
u128 now_nanos();
u128 now_nanos(const Clock& clock);
// The value in lower-case hexadecimal, without leading zeros ("0" for 0).
std::string hex(u128 value);
// `letter` followed by now_nanos in hexadecimal: "c…" for a chat, "r…" for a
// routine, "a…" for an agent.
std::string new_id(char letter, const Clock& clock);

// A folder-safe identifier: trimmed, ASCII letters lowered, every run of
// characters that are neither alphabetic nor numeric (in the Unicode sense)
// turned into one "-", no "-" at either end; `fallback` when nothing is left.
std::string slug(std::string_view text, std::string_view fallback);

// The folder under which agents get their default workspaces: "Agents" in
// the home folder ($HOME, else $USERPROFILE, else the password database's
// entry), else a folder private to this user in the temporary folder.
std::filesystem::path default_workspaces_root();

// The inputs of default_workspaces_root, so that each case can be tested.
struct RootSources {
  std::optional<std::string> home;
  std::optional<std::string> userprofile;
  std::optional<std::string> passwd_home;
  std::filesystem::path temp;
  uid_t uid = 0;
};
RootSources root_sources_of_process();
// An empty variable counts as unset: a relative root would move with the
// current folder. The temporary fallback is "agents-<uid>", created with
// mode 0700 and used only when it is a real folder of this user that no one
// else can enter; otherwise a fresh private folder is made beside it.
std::filesystem::path workspaces_root_from(const RootSources& sources);

// The agent's folder: its workspace setting (trimmed, a leading "~/" read
// as $HOME) when not empty, else `root` joined with the slug of its name
// (its id when the name gives nothing). Touches nothing on disk.
std::filesystem::path workspace_folder(const types::Agent& agent, const std::filesystem::path& root);

// One file sent with a message, its bytes in standard Base64.
struct Attachment {
  std::string name;
  std::string data;

  static Attachment read(const record::Node& node);
  static Attachment from_json(const nlohmann::json& value);
  bool operator==(const Attachment&) const = default;
};

// Files at most this large that are UTF-8 text without NUL bytes are put
// into the message in full; any other file is only mentioned.
inline constexpr std::size_t inline_limit = 100000;

// The last component of a file name the user's system gave ("notes/a.txt"
// gives "a.txt"); "file" when there is none (empty, "/", ending in "..").
std::string attachment_file_name(std::string_view name);
// The i-th candidate after `name` is taken: "report.pdf" gives "report (i).pdf".
std::string numbered_name(std::string_view name, int i);

// Writes each attachment into `uploads` (created first, with its parents)
// under a free name, and returns the text that announces them to the
// model. The folder is opened without following a link, and each file is
// created new there (never through a link, never over an existing entry);
// a file that cannot be written whole is removed again. Files written for
// earlier attachments stay when a later one fails.
std::string save_attachments(const std::filesystem::path& uploads, const std::vector<Attachment>& attachments);

}  // namespace halvane::engine
