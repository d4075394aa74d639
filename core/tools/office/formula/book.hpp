#pragma once
// The workbook that evaluates the formula cells of one spreadsheet: each
// formula is computed at most once (a memo), a cell met again while its own
// value is being computed gives #CYCLE!, and a formula the evaluator cannot
// compute gives no value (the spreadsheet application computes it on open).
//
//   formula::Cells cells;
//   cells[{"data", 0, 0}] = formula::Val(2.0);
//   cells[{"data", 0, 1}] = formula::Formula{"=A1*3"};
//   formula::Book book(std::move(cells));
//   auto v = book.value("Data", 0, 1);  // 6
//   // store v->cached() as the cached result: a number when
//   // v->caches_as_number(), else as text; no value: leave it uncached.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "tools/office/formula/value.hpp"

namespace halvane::formula {

// One input cell: a plain value, or a formula text (normally with its "=").
struct Formula {
  std::string text;
};
using Cell = std::variant<Val, Formula>;

// Sheet name (compared in lower case), 0-based row and column.
struct CellKey {
  std::string sheet;
  std::uint32_t row = 0;
  std::uint16_t col = 0;
  friend auto operator<=>(const CellKey& a, const CellKey& b) {
    return std::tie(a.sheet, a.row, a.col) <=> std::tie(b.sheet, b.row, b.col);
  }
  friend bool operator==(const CellKey&, const CellKey&) = default;
};
using Cells = std::map<CellKey, Cell>;

// Limits that keep hostile formulas from exhausting the stack or the time.
struct Limits {
  // Nesting inside one formula (parentheses, calls, signs, "^"); deeper
  // formulas are not computed.
  int nesting = 100;
  // Nested levels and bytes on the call stack at once, over chains of
  // formula cells; longer chains are computed in several passes, not refused.
  int stack = 1000;
  std::size_t stack_bytes = 2u << 20;
  // Cell reads over the whole workbook, and by one formula (whose ranges
  // are all held at once); formulas past either are not computed.
  std::uint64_t reads = 50'000'000;
  std::uint64_t formula_reads = 1'000'000;
  // The longest text a formula may give (a spreadsheet cell's limit); longer
  // results are not computed, so texts cannot double from cell to cell
  // until memory runs out.
  std::size_t text_chars = 32767;
};

class Book {
 public:
  // Takes over the cells; sheet names are lower-cased here.
  explicit Book(Cells cells, Limits limits = {});
  ~Book();
  Book(Book&&) noexcept;
  Book& operator=(Book&&) noexcept;

  // The value of the cell (0-based row and column): a plain cell's value,
  // a formula's result (error values included), the empty value for a
  // missing cell, or nothing when the formula cannot be computed here.
  // Memoised; not thread-safe (one Book per writer thread).
  std::optional<Val> value(std::string_view sheet, std::uint32_t row, std::uint16_t col) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::formula
