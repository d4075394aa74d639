#pragma once
// Exact numbers written while a sheet is produced.
//
// libxlsxwriter writes a number with 16 significant digits ("%.16G"), which
// loses the 17th some doubles need and writes 1e21 as "1E+21". In
// constant-memory mode it writes each finished row of a sheet to a
// temporary file and copies that file into the sheet's part when the
// workbook is closed. ExactRows stands in for that file: the rows pass
// through it as they are written, and the <v> of each cell given to set()
// gets the text given there, so no second pass over the saved package is
// needed. Holds at most the cells of the rows not yet written.
#include <xlsxwriter.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvane::office::xlsx {

class ExactRows {
 public:
  // Takes over the row file of a worksheet of a constant-memory workbook,
  // right after it was added. Errors: the system's text when the temporary
  // file cannot be made.
  ExactRows(lxw_worksheet* ws, const std::string& tmpdir);
  // Without a worksheet: only filter() is of use.
  ExactRows() = default;
  ~ExactRows();
  ExactRows(const ExactRows&) = delete;
  ExactRows& operator=(const ExactRows&) = delete;

  // The text of the cell's <v> ("B7", "0.30000000000000004"); set before
  // the cell's row is finished.
  void set(std::string cell, std::string text) { exact_[std::move(cell)] = std::move(text); }

  // The scanner alone, for tests: feeds XML through it and returns what
  // would be stored.
  std::string filter(std::string_view xml);

 private:
  static ssize_t on_write(void* self, const char* data, std::size_t size);
  static ssize_t on_read(void* self, char* data, std::size_t size);
  static int on_seek(void* self, off64_t* offset, int whence);
  static int on_close(void* self);
  void feed(std::string_view data, std::string& out);

  enum class State { scan, name, value_tag, value };
  FILE* store_ = nullptr;  // the real temporary file
  FILE* front_ = nullptr;  // what libxlsxwriter writes to and reads back
  bool front_closed_ = false;
  std::unordered_map<std::string, std::string> exact_;
  State state_ = State::scan;
  std::size_t matched_ = 0;  // bytes of the marker being matched
  std::string name_;
  std::string out_;
};

}  // namespace halvane::office::xlsx
