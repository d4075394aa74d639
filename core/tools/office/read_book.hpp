#pragma once
// The cells of a workbook as they are collected, shared by the spreadsheet
// readers, and the budget that bounds them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/office/read.hpp"

namespace halvane::office::read {

struct Entry {
  std::optional<std::string> value, formula;
};
using Cells = std::map<std::pair<std::uint32_t, std::uint32_t>, Entry>;
struct Sheet {
  std::string name;
  Cells cells;
};
struct Book {
  std::vector<Sheet> sheets;
  std::string notes;
};

// Cells and their text collected across the workbook; past either cap, and
// for positions outside the sheet's limits, the rest is left out.
struct Budget {
  explicit Budget(const Limits& limits) : cells_left(limits.cells), text_left(limits.text_bytes) {}
  std::size_t cells_left, text_left;
  bool cells_hit = false, text_hit = false, outside = false;
  bool spent() const { return cells_hit || text_hit; }
  // Charges `bytes` of text; false (and noted) once they do not fit.
  bool take_text(std::size_t bytes) {
    if (bytes > text_left) return text_hit = true, false;
    text_left -= bytes;
    return true;
  }
  // The notes for the caps that were hit, one line each.
  std::string notes(const Limits& limits) const;
};

// Sets the cell's value and formula (null or empty ones count as none);
// copies are taken only of what the budget lets in.
void set(Cells& cells, Budget& budget, std::uint64_t row, std::uint64_t col, const std::string* value,
         const std::string* formula);

// Legacy .xls through the helper process; none when it does not read.
std::optional<Book> read_xls(const std::string& file_name, const Limits& limits, std::string& why);

}  // namespace halvane::office::read
