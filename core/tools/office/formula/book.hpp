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

// The cells of one sheet, for a large workbook: one copy of the sheet's
// name, positions without a key each.
struct Placed {
  std::uint32_t row = 0;
  std::uint16_t col = 0;
  Cell cell;
};
struct SheetCells {
  std::string name;
  std::vector<Placed> cells;
};

// AddressSanitizer's red zones make every frame several times larger; the
// byte budget grows with them, within the 8 MiB stacks that evaluate.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int sanitizer_stack_shift = 1;
#else
inline constexpr int sanitizer_stack_shift = 0;
#endif

// Limits that keep hostile formulas from exhausting the stack or the time.
// They are set well above what ordinary workbooks need: a column of 20 000
// running totals (=SUM($A$1:A1) ...) reads 200 million cells, and a formula
// of 200 nested parentheses computes.
struct Limits {
  // Nesting inside one formula (parentheses, calls, signs, "^"); deeper
  // formulas are not computed.
  int nesting = 500;
  // Nested levels and bytes on the call stack at once, over chains of
  // formula cells; longer chains are computed in several passes, not refused.
  int stack = 2000;
  std::size_t stack_bytes = std::size_t{2} << 20 << sanitizer_stack_shift;
  // Cell reads over the whole workbook, and by one formula (whose ranges
  // are all held at once); formulas past either are not computed.
  std::uint64_t reads = 400'000'000;
  std::uint64_t formula_reads = 1'000'000;
  // The longest text a formula may give (a spreadsheet cell's limit); longer
  // results are not computed, so texts cannot double from cell to cell
  // until memory runs out.
  std::size_t text_chars = 32767;
};

// Why a formula has no value: the evaluator cannot read or compute it
// (an unknown function, a construct it lacks), or it was stopped by one of
// the limits above, or by a range of more than 100 000 cells.
enum class Stop : std::uint8_t { unsupported, nesting, depth, work, range, text };

class Book {
 public:
  // Takes over the cells; sheet names are lower-cased here.
  explicit Book(Cells cells, Limits limits = {});
  // The same from sheets of cells; a position given twice keeps its first cell.
  explicit Book(std::vector<SheetCells> sheets, Limits limits = {});
  // An empty book, filled with add() before any value is asked for: a large
  // workbook's cells go straight in, without a list of them on the side.
  explicit Book(Limits limits);
  ~Book();
  Book(Book&&) noexcept;
  Book& operator=(Book&&) noexcept;

  // The id of the sheet of that name (in any case), added when new.
  std::uint32_t sheet(std::string_view name);
  // Room for `cells` more cells, of which `on_sheet` on the sheet given.
  void reserve(std::uint32_t sheet, std::size_t cells, std::size_t on_sheet);
  // Adds a cell unless its position holds one already (the first is kept);
  // returns whether it was added.
  bool add(std::uint32_t sheet, std::uint32_t row, std::uint16_t col, Cell cell);

  // The value of the cell (0-based row and column): a plain cell's value,
  // a formula's result (error values included), the empty value for a
  // missing cell, or nothing when the formula cannot be computed here.
  // Memoised; not thread-safe (one Book per writer thread).
  std::optional<Val> value(std::string_view sheet, std::uint32_t row, std::uint16_t col) const;

  // Why the cell's formula had no value, after value() gave none for it. A
  // formula that reads a stopped cell is stopped for the same reason.
  Stop why_not(std::string_view sheet, std::uint32_t row, std::uint16_t col) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::formula
