#include "tools/office/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/os_error.hpp"
#include "tools/confine.hpp"
#include "tools/local_tools.hpp"
#include "tools/office/zip.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace halvane::office {
namespace {

namespace fs = std::filesystem;

using tools::Fd;

[[noreturn]] void fail(int error_number) { runtime::throw_os_error(error_number); }

// "q3" for "q3.docx", ".docx" for ".docx": the final name without its
// extension, where a leading dot starts no extension.
std::string stem_of(const std::string& name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string random_tag() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// A temporary name beside the target, kept within the usual 255-byte limit
// for one name.
std::string temporary_name(const std::string& target_name) {
  const std::string suffix = "." + random_tag() + ".tmp-office";
  std::string stem = stem_of(target_name);
  return std::string(utf8::prefix_bytes(stem, 255 - suffix.size())) + suffix;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The folder a destination's file goes into, open for reading (so it can be
// synced): beneath the workspace root when there is one, else by name.
// Throws the bare system error.
Fd open_folder(const Destination& target, const fs::path& folder) {
  if (target.root) return tools::confine::open(*target.root, folder, O_RDONLY | O_DIRECTORY);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) fail(errno);
  return dir;
}

}  // namespace

std::string package_bytes(const PartList& parts) {
  // A large part that repeats an earlier one (the same picture on several
  // slides) is compressed once; deflate gives the same bytes either way.
  constexpr std::size_t shared_from = 64 * 1024;
  struct Compressed {
    std::uint32_t crc;
    std::string data;
  };
  std::unordered_map<std::string_view, Compressed> seen;
  ZipWriter zip;
  for (const Part& part : parts) {
    if (part.content.size() < shared_from) {
      zip.add(part.name, part.content);
      continue;
    }
    auto [it, fresh] = seen.try_emplace(part.content);
    if (fresh) it->second = {crc32(part.content), deflate(part.content)};
    zip.add_raw(part.name, RawEntry{8, it->second.crc, part.content.size(), it->second.data});
  }
  return zip.finish();
}

void write_package(const Destination& target, const PartList& parts) {
  replace_file(target, package_bytes(parts));
}

void replace_file(const Destination& target, std::string_view bytes) {
  const fs::path folder = target.path.has_parent_path() ? target.path.parent_path() : fs::path(".");
  const std::string name = target.path.filename().string();

  std::string tmp = temporary_name(name);
  auto creating = [&](int error_number) {
    with_context("creating " + (folder / tmp).string(), [&] { fail(error_number); });
  };
  // Everything below goes through this one descriptor: the folder it names
  // stays the folder written into, whatever its path comes to name.
  Fd dir = with_context("creating " + (folder / tmp).string(), [&] { return open_folder(target, folder); });
  // O_EXCL with O_NOFOLLOW: never reuse or follow anything already there.
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno != EEXIST || attempt == 100) creating(errno);
    tmp = temporary_name(name);
  }
  Fd file(fd);
  try {
    write_all(file.get(), bytes);
    if (::fsync(file.get()) != 0) fail(errno);
    // Closed now: a delayed write may report its failure only here.
    if (::close(file.release()) != 0) fail(errno);
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) fail(errno);
  } catch (...) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    throw;
  }
  // The rename itself reaches the disk with the folder; the new file is in
  // place either way, so a failure here changes nothing for the caller.
  ::fsync(dir.get());
}

fs::path output_path(const fs::path& path, std::string_view extension) {
  const std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  bool has_extension = dot != std::string::npos && dot != 0;
  if (has_extension) {
    std::string ext = utf8::repair(std::string_view(name).substr(dot + 1));
    for (char& c : ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == extension) return path;
  }
  std::string renamed = (has_extension ? name.substr(0, dot) : name) + "." + std::string(extension);
  return path.parent_path() / renamed;
}

bool exists(const Destination& target) {
  const fs::path folder = target.path.has_parent_path() ? target.path.parent_path() : fs::path(".");
  try {
    Fd dir = open_folder(target, folder);
    struct stat st {};
    return ::fstatat(dir.get(), target.path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

fs::path target(const nlohmann::json& args, std::string_view extension, const tools::LocalTools& local) {
  auto it = args.is_object() ? args.find("path") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string()) throw Error("missing string argument `path`");
  fs::path resolved = local.resolve(it->get_ref<const std::string&>());
  fs::path out = output_path(resolved, extension);
  if (out != resolved) out = local.resolve(out.string());
  make_parent_folders(local.root_handle(), out);
  return out;
}

void make_parent_folders(const tools::confine::Root& root, const fs::path& path) {
  if (!path.has_parent_path()) return;
  tools::confine::make_dirs(root, path.parent_path());
}

std::string done_text(std::string_view shown_path, bool existed, std::string_view summary) {
  std::string text = existed ? "Overwrote " : "Created ";
  text += shown_path;
  text += ": ";
  text += summary;
  return text;
}

}  // namespace halvane::office
