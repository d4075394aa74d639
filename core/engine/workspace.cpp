/*
 * Makes identifiers from the clock and works out where an agent's folder lies. An id is a letter
 * followed by the clock reading in hexadecimal. For the root folder, the environment, the password
 * database and the temporary directory are first gathered into one RootSources value, and the
 * choice is then made from that value alone. Creating folders is left to the temporary fallback;
 * the other branches just compute a path, which may not exist yet.
 */
#include "engine/workspace.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "runtime/os_error.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace halvane::engine {

namespace fs = std::filesystem;

u128 now_nanos(const Clock& clock) {
  const std::int64_t ns = clock.now_ns();
  // A negative reading cast to an unsigned 128-bit type would wrap to a huge value, so it is
  // clamped to 0.
  return ns < 0 ? 0 : static_cast<u128>(ns);
}

u128 now_nanos() { return now_nanos(*system_clock()); }

std::string hex(u128 value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Digits come out lowest first, hence the insertion at the front. Testing after the body gives
  // zero its one digit.
  do {
    out.insert(out.begin(), digits[static_cast<unsigned>(value & 0xf)]);
    value >>= 4;
  } while (value != 0);
  return out;
}

std::string new_id(char letter, const Clock& clock) { return letter + hex(now_nanos(clock)); }

namespace {

// Unicode letters and numbers of every script stay as they are.
bool alphanumeric(UChar32 c) {
  // Signs such as "²" and "½" are not alphabetic, so the number categories below have to be
  // checked as well.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Keeps the byte range beside the code point, so that slug can copy the original bytes without
// encoding them again.
struct Decoded {
  UChar32 c;
  std::size_t begin, end;
};

std::vector<Decoded> decode(std::string_view text) {
  std::vector<Decoded> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);  // an invalid sequence reads as a negative c
    out.push_back({c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i)});
  }
  return out;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// A folder this user made and only this user can enter, not a link.
bool private_folder(const fs::path& folder, uid_t uid) {
  struct stat st {};
  // lstat describes a link itself and not its target, so a link fails the directory test below.
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

fs::path private_temp_root(const fs::path& temp, uid_t uid) {
  const fs::path fixed = temp / ("agents-" + std::to_string(uid));
  // An existing folder gets the same check as a new one. Other mkdir errors fall through to the
  // fresh folder.
  if (::mkdir(fixed.c_str(), 0700) == 0 || errno == EEXIST) {
    if (private_folder(fixed, uid)) return fixed;
  }
  // Someone else holds the usual name (or it is not private): a fresh
  // folder that only this process could have made.
  std::string pattern = (temp / ("agents-" + std::to_string(uid) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so afterwards pattern holds the real path.
  if (!::mkdtemp(pattern.data())) {
    // Saved first, because building the message may change errno.
    const int e = errno;
    throw Error("creating a private workspaces folder in " + temp.string() + ": " + runtime::os_error_text(e));
  }
  return fs::path(pattern);
}

}  // namespace

std::string slug(std::string_view text, std::string_view fallback) {
  const std::string_view trimmed = text::trim(text);
  const std::vector<Decoded> chars = decode(trimmed);
  std::string out;
  bool dash = false;  // a "-" is owed before the next kept character
  for (const Decoded& d : chars) {
    const UChar32 c = d.c;
    if (c >= 0 && c < 0x80 && std::isalnum(static_cast<unsigned char>(c))) {
      // Leading separators are dropped because out is still empty, and trailing ones because no
      // kept character follows.
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (c >= 0x80 && alphanumeric(c)) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out.append(trimmed.substr(d.begin, d.end - d.begin));
    } else {
      // Invalid UTF-8 also ends up here, as its negative c fails both tests above.
      dash = true;
    }
  }
  if (out.empty()) return std::string(fallback);
  return out;
}

RootSources root_sources_of_process() {
  RootSources s;
  s.home = env("HOME");
  s.userprofile = env("USERPROFILE");
  s.uid = ::getuid();
  // The strings that entry points to live in this buffer, so the home path is copied before it
  // goes away.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(s.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    s.passwd_home = found->pw_dir;
  std::error_code ec;
  s.temp = fs::temp_directory_path(ec);
  if (ec) s.temp = "/tmp";
  return s;
}

fs::path workspaces_root_from(const RootSources& s) {
  if (s.home && !s.home->empty()) return fs::path(*s.home) / "Agents";
  if (s.userprofile && !s.userprofile->empty()) return fs::path(*s.userprofile) / "Agents";
  if (s.passwd_home && !s.passwd_home->empty()) return fs::path(*s.passwd_home) / "Agents";
  return private_temp_root(s.temp, s.uid);
}

fs::path default_workspaces_root() { return workspaces_root_from(root_sources_of_process()); }

fs::path workspace_folder(const types::Agent& agent, const fs::path& root) {
  const std::string_view w = text::trim(agent.workspace);
  if (w.empty()) return root / slug(agent.name, agent.id);
  // A bare "~" or "~name/x" does not match and is kept literally.
  if (w.starts_with("~/")) {
    // A plain concatenation: nothing is normalised.
    const char* home = std::getenv("HOME");
    if (home && utf8::valid(home)) return fs::path(std::string(home) + "/" + std::string(w.substr(2)));
  }
  return fs::path(std::string(w));
}

}  // namespace halvane::engine
