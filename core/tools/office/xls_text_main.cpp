// halvane-xls-text: the cells of a legacy .xls workbook, read by FreeXL, for
// the office text extractor. It takes the file's bytes on standard input and
// writes records (xls_records.hpp) to standard output. FreeXL over-reads its
// buffers on crafted files, so it runs here, in a process of its own with
// limits on its memory and CPU time, and never in the program that asked.
#include <freexl.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "tools/office/xls_records.hpp"

namespace {

namespace xls = halvane::office::read::xls;

constexpr rlim_t memory_limit = 1ull << 30;
constexpr rlim_t cpu_seconds = 30;

void limit(int resource, rlim_t value) {
  struct rlimit r {value, value};
  ::setrlimit(resource, &r);
}

bool write_all(const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

int run(int argc, char** argv) {
  if (argc != 2 || argv[1] != xls::helper_flag) {
    std::fputs("halvane-xls-text is started by Halvane to read .xls files\n", stderr);
    return 1;
  }
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reserves far more address space than this.
  limit(RLIMIT_AS, memory_limit);
#endif
  limit(RLIMIT_CPU, cpu_seconds);
  limit(RLIMIT_CORE, 0);

  // FreeXL opens a path: the bytes go to an anonymous file of our own.
  int file = ::memfd_create("xls", MFD_CLOEXEC);
  if (file < 0) return 1;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      ssize_t w = ::write(file, buf + at, static_cast<std::size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return 1;
      at += w;
    }
  }
  const std::string path = "/proc/self/fd/" + std::to_string(file);
  const void* h = nullptr;
  if (freexl_open(path.c_str(), &h) != FREEXL_OK) return xls::not_a_workbook;

  std::string out;
  unsigned count = 0;
  freexl_get_info(h, FREEXL_BIFF_SHEET_COUNT, &count);
  for (unsigned s = 0; s < count; ++s) {
    const char* name = nullptr;
    freexl_get_worksheet_name(h, static_cast<unsigned short>(s), &name);
    xls::put_sheet(out, name ? name : "");
    unsigned rows = 0;
    unsigned short cols = 0;
    if (freexl_select_active_worksheet(h, static_cast<unsigned short>(s)) != FREEXL_OK ||
        freexl_worksheet_dimensions(h, &rows, &cols) != FREEXL_OK)
      continue;
    for (unsigned r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue v{};
        if (freexl_get_cell_value(h, r, c, &v) != FREEXL_OK) continue;
        switch (v.type) {
          case FREEXL_CELL_INT:
            xls::put_cell(out, xls::Kind::integer, r, c);
            xls::put_raw(out, static_cast<std::int64_t>(v.value.int_value));
            break;
          case FREEXL_CELL_DOUBLE:
            xls::put_cell(out, xls::Kind::number, r, c);
            xls::put_raw(out, v.value.double_value);
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            if (v.value.text_value) {
              std::string_view t(v.value.text_value);
              xls::put_cell(out, xls::Kind::text, r, c);
              xls::put_raw(out, static_cast<std::uint32_t>(t.size()));
              out += t;
            }
            break;
          default:
            break;
        }
      }
      // Written as it goes: the reader stops taking (and ends us) at its caps.
      if (out.size() >= sizeof buf) {
        if (!write_all(out)) return 1;
        out.clear();
      }
    }
  }
  freexl_close(h);
  out += static_cast<char>(xls::Kind::end);
  return write_all(out) ? 0 : 1;
}

}  // namespace

// Ends at once: nothing is left to flush or free in a process this short,
// and a leak report at exit would read as a failure.
int main(int argc, char** argv) { ::_exit(run(argc, argv)); }
