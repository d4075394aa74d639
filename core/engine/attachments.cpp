#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <utility>

#include "engine/workspace.hpp"
#include "runtime/os_error.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace halvane::engine {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates the first free name in the folder: the name itself, then its
// numbered forms. O_EXCL makes the test and the creation one step, so two
// saves never share a file and a planted link is never written through.
std::pair<Fd, std::string> create_free(int dir, const std::string& name) {
  for (int i = 0;; ++i) {
    std::string candidate = i == 0 ? name : numbered_name(name, i);
    const int fd = ::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return {Fd(fd), std::move(candidate)};
    if (errno != EEXIST || i == INT_MAX) runtime::throw_os_error(errno);
  }
}

std::string write_one(int dir, const Attachment& attachment) {
  std::string bytes;
  try {
    bytes = base64::decode(attachment.data);
  } catch (...) {
    rethrow_with_context("attachment isn't valid base64");
  }
  const std::string name = attachment_file_name(attachment.name);
  if (name.find('\0') != std::string::npos) throw Error("the file name holds a NUL byte");

  auto [file, written_as] = create_free(dir, name);
  if (!write_all(file.get(), bytes) || file.close() != 0) {
    const int e = errno;
    ::unlinkat(dir, written_as.c_str(), 0);  // no half-written file stays behind
    runtime::throw_os_error(e);
  }

  const std::string label = "uploads/" + written_as;
  if (bytes.size() <= inline_limit && bytes.find('\0') == std::string::npos && utf8::valid(bytes))
    return "\n\n<file path=\"" + label + "\">\n" + bytes + "\n</file>";
  return "\n\n[file: " + label + " \xC2\xB7 " + std::to_string(bytes.size()) + " bytes]";
}

}  // namespace

Attachment Attachment::read(const record::Node& node) {
  Attachment a;
  record::read_struct(node, "struct Attachment",
                      {{"name", true, [&a](const record::Node& n) { a.name = record::string(n); }},
                       {"data", true, [&a](const record::Node& n) { a.data = record::string(n); }}});
  return a;
}

Attachment Attachment::from_json(const nlohmann::json& value) { return record::read_value(value, &Attachment::read); }

std::string attachment_file_name(std::string_view name) {
  // The last component, as a path reads: empty parts and "." are skipped,
  // and a name ending in ".." has none.
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  if (last.empty() || last == "..") return "file";
  return std::string(last);
}

std::string numbered_name(std::string_view name, int i) {
  const std::size_t dot = name.rfind('.');
  // A name that starts with its only dot (".env") is all stem.
  if (dot == std::string_view::npos || dot == 0)
    return std::string(name) + " (" + std::to_string(i) + ")";
  return std::string(name.substr(0, dot)) + " (" + std::to_string(i) + ")" + std::string(name.substr(dot));
}

std::string save_attachments(const fs::path& uploads, const std::vector<Attachment>& attachments) {
  // The user sees this text: it names the folder and what the system said.
  const std::string folder_error = "couldn't create the uploads folder " + uploads.string() + ": ";
  std::error_code ec;
  fs::create_directories(uploads, ec);
  if (ec) throw Error(folder_error + runtime::os_error_text(ec));
  // The folder itself is never a link: a link there could point anywhere.
  const int dir = ::open(uploads.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) throw Error(folder_error + runtime::os_error_text(errno));
  Fd folder(dir);

  std::string text;
  for (const Attachment& a : attachments) text += write_one(folder.get(), a);
  return text;
}

}  // namespace halvane::engine
