/*
 * Puts a stdio stream of its own in place of a worksheet's row file and rewrites chosen cell
 * values as the rows pass through. Writes reach on_write, which runs them through the scanner in
 * feed() and stores the result in an unnamed temporary file; reads and seeks go straight to that
 * file. The scanner's state lives in the object, so a marker or value may be split between two
 * writes. A replacement must be registered before its cell's row is written.
 */
#include "tools/office/xlsx_rows.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/error.hpp"

namespace halvane::office::xlsx {
namespace {

constexpr std::string_view cell_start = "<c r=\"";
constexpr std::string_view value_start = "<v>";

}  // namespace

ExactRows::ExactRows(lxw_worksheet* ws, const std::string& tmpdir) {
  // O_TMPFILE makes a file without a name, so nothing is left to delete once it is closed.
  int fd = ::open(tmpdir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("creating a temporary file: " + std::string(std::strerror(errno)));
  store_ = ::fdopen(fd, "w+b");
  if (store_ == nullptr) {
    ::close(fd);
    throw Error("creating a temporary file: " + std::string(std::strerror(errno)));
  }
  cookie_io_functions_t io{on_read, on_write, on_seek, on_close};
  front_ = ::fopencookie(this, "w+", io);
  if (front_ == nullptr) {
    std::fclose(store_);
    throw Error("creating a temporary file: " + std::string(std::strerror(errno)));
  }
  // The worksheet's own row file is not used from here on.
  if (ws->optimize_tmpfile != nullptr) std::fclose(ws->optimize_tmpfile);
  // The library writes rows through `file` and later reads them back through `optimize_tmpfile`,
  // so both must name the new stream.
  ws->optimize_tmpfile = front_;
  ws->file = front_;
}

ExactRows::~ExactRows() {
  // A workbook that was never closed leaves its row file open.
  if (front_ != nullptr && !front_closed_) std::fclose(front_);
  // Closed last, because closing the front stream flushes its remaining rows through on_write into
  // this file.
  if (store_ != nullptr) std::fclose(store_);
}

std::string ExactRows::filter(std::string_view xml) {
  std::string out;
  feed(xml, out);
  return out;
}

// Copies the rows through, watching for <c r="NAME" and then that cell's
// <v>. Numbers hold no "<", so the "<" after a value is its "</v>".
void ExactRows::feed(std::string_view data, std::string& out) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    switch (state_) {
      case State::scan:
        out += c;
        if (c == cell_start[matched_]) {
          if (++matched_ == cell_start.size()) {
            state_ = State::name;
            name_.clear();
            matched_ = 0;
          }
        } else {
          // "<" occurs only at the start of the marker, so a failed match can restart only at this
          // very byte.
          matched_ = c == cell_start[0] ? 1 : 0;
        }
        break;
      case State::name:
        out += c;
        if (c != '"') {
          name_ += c;
        } else if (auto it = exact_.find(name_); it != exact_.end()) {
          // Each replacement is used once and then removed, which keeps the map small.
          out_ = std::move(it->second);
          exact_.erase(it);
          name_.clear();
          state_ = State::value_tag;
        } else {
          state_ = State::scan;
        }
        break;
      case State::value_tag:
        out += c;
        name_ += c;  // the cell's text so far, from its name on
        if (name_.ends_with(value_start)) {
          // The replacement goes out here and the library's digits are dropped in the next state:
          // with "0.30000000000000004" set for B7, `<v>0.3</v>` becomes
          // `<v>0.30000000000000004</v>`.
          out += out_;
          state_ = State::value;
        } else if (name_.ends_with("</c>") || name_.ends_with("/>")) {
          state_ = State::scan;  // the cell ends without a value
          matched_ = 0;
        }
        break;
      case State::value:
        if (c == '<') {
          out += c;
          state_ = State::scan;
          // This "<" is also the first byte of a possible cell marker, so it counts as matched.
          matched_ = 1;
        }
        break;
    }
  }
}

ssize_t ExactRows::on_write(void* self, const char* data, std::size_t size) {
  auto* rows = static_cast<ExactRows*>(self);
  std::string out;
  out.reserve(size + 32);
  rows->feed(std::string_view(data, size), out);
  if (!out.empty() && std::fwrite(out.data(), 1, out.size(), rows->store_) != out.size()) return -1;
  // Reports the bytes taken in, not the bytes stored, since the stream compares the result with
  // what it handed over.
  return static_cast<ssize_t>(size);
}

ssize_t ExactRows::on_read(void* self, char* data, std::size_t size) {
  auto* rows = static_cast<ExactRows*>(self);
  std::size_t n = std::fread(data, 1, size, rows->store_);
  if (n == 0 && std::ferror(rows->store_)) return -1;
  return static_cast<ssize_t>(n);
}

int ExactRows::on_seek(void* self, off64_t* offset, int whence) {
  auto* rows = static_cast<ExactRows*>(self);
  // Flushing first puts pending rows in the file, and the seek is what allows switching from
  // writing to reading.
  if (std::fflush(rows->store_) != 0 || ::fseeko64(rows->store_, *offset, whence) != 0) return -1;
  *offset = ::ftello64(rows->store_);
  return 0;
}

int ExactRows::on_close(void* self) {
  auto* rows = static_cast<ExactRows*>(self);
  rows->front_closed_ = true;
  return std::fflush(rows->store_) == 0 ? 0 : -1;
}

}  // namespace halvane::office::xlsx
