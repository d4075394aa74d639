// Spreadsheets as text: xlsx/xlsm and ods by our own readers, xls by FreeXL
// in a helper process (read_xls.cpp).
#include <cmath>
#include <map>

#include "tools/office/cells.hpp"
#include "tools/office/read_book.hpp"
#include "tools/office/read_pull.hpp"
#include "util/error.hpp"
#include "util/number.hpp"

namespace halvane::office::read {

// Stores one cell at a zero-based position, charging the budget for it. Either pointer may be
// null, and an empty string counts as absent, so a blank cell neither takes an entry nor raises a
// flag.
void set(Cells& cells, Budget& budget, std::uint64_t row, std::uint64_t col, const std::string* value,
         const std::string* formula) {
  const bool has_value = value && !value->empty(), has_formula = formula && !formula->empty();
  if (!has_value && !has_formula) return;
  // This test must come before the casts to 32 bits below, which could otherwise fold a far
  // position onto a valid key.
  if (row >= max_rows || col >= max_cols) {
    budget.outside = true;
    return;
  }
  auto key = std::make_pair(static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col));
  auto it = cells.find(key);
  if (it == cells.end()) {
    // Only a new key needs a free cell. A cell that is written twice pays for its text again but
    // not for a second entry.
    if (budget.cells_left == 0) {
      budget.cells_hit = true;
      return;
    }
    // The text is charged before the entry is made, so a refusal leaves no empty cell behind.
    if (!budget.take_text((has_value ? value->size() : 0) + (has_formula ? formula->size() : 0))) return;
    --budget.cells_left;
    it = cells.emplace(key, Entry{}).first;
  } else if (!budget.take_text((has_value ? value->size() : 0) + (has_formula ? formula->size() : 0))) {
    return;
  }
  // A part that is absent this time leaves what an earlier write stored.
  if (has_value) it->second.value = *value;
  if (has_formula) it->second.formula = *formula;
}

// One bracketed line for each limit that was hit, and an empty string when none was. `max_cols -
// 1` is the last zero-based column, named by its letters.
std::string Budget::notes(const Limits& limits) const {
  std::string out;
  if (outside)
    out += "(cells past row " + std::to_string(max_rows) + " or column " +
           col_name(static_cast<std::uint16_t>(max_cols - 1)) + " were left out)\n";
  if (cells_hit) out += "(only the first " + std::to_string(limits.cells) + " cells were read)\n";
  if (text_hit) out += text_cap_note(limits) + "\n";
  return out;
}

namespace {

// Cell values, indexes and row numbers are written in C's notation whatever
// the locale of the program that wrote them, and of this one. Text beyond a
// double's range stays text.
std::optional<double> to_double(const std::string& s) {
  auto v = number::read_f64(s);
  // Infinities and NaN are refused here, so callers may compare the result with a bound and then
  // cast it to an integer.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Rewrites a readable number in the program's own form and keeps anything else as it was written.
std::string number_or_raw(const std::string& s) {
  auto d = to_double(s);
  return d ? number_text(*d) : s;
}

// None when the file is no ZIP package: the next format is tried.
std::unique_ptr<Package> open_package(const std::string& file_name, const Limits& limits) {
  try {
    return std::make_unique<Package>(file_name, limits);
  } catch (const Error&) {
    return nullptr;
  }
}

// ---- xlsx / xlsm ----

std::string rel_target(const std::string& target) {
  // Targets are relative to xl/ unless they start with a slash, and part names carry no leading
  // slash: both "worksheets/sheet1.xml" and "/xl/worksheets/sheet1.xml" give
  // "xl/worksheets/sheet1.xml".
  if (target.starts_with("/")) return target.substr(1);
  return "xl/" + target;
}

// Why a package's main part did not read, when a cap refused it: the note
// without its brackets.
void refused(const Package& pkg, std::string& why) {
  std::string_view note = pkg.notes();
  if (note.size() < 3 || note.front() != '(') return;
  // Only the first note is taken. For "(abc)" and a newline, find gives 5, so three characters
  // from position 1 remain: "abc".
  note = note.substr(1, note.find('\n') - 2);
  why = note;
}

// None means that the file is not a readable xlsx, with `why` filled in if a cap was the cause.
// Parser errors in the workbook, its relationships or the shared strings leave this function as
// exceptions; those in a sheet do not.
std::optional<Book> read_xlsx(const std::string& file_name, const Limits& limits, std::string& why) {
  std::unique_ptr<Package> pkg = open_package(file_name, limits);
  if (!pkg) return std::nullopt;
  std::optional<std::string> workbook = pkg->part("xl/workbook.xml");
  if (!workbook) {
    refused(*pkg, why);
    return std::nullopt;
  }
  // Relationship id to part name, which links a sheet listed in the workbook to its XML.
  std::map<std::string, std::string> targets;
  if (auto rels = pkg->part("xl/_rels/workbook.xml.rels")) {
    Pull p(*rels);
    for (Pull::Kind k; (k = p.next()) != Pull::Done;)
      if ((k == Pull::Start || k == Pull::Empty) && p.local() == "Relationship")
        targets[p.attr("Id").value_or("")] = rel_target(p.attr("Target").value_or(""));
  }
  std::vector<std::string> shared;
  if (auto sst = pkg->part("xl/sharedStrings.xml")) {
    Pull p(*sst);
    // A self-closed element comes as Empty with no End after it, so the flags are raised on Start
    // alone. Otherwise they would stay set.
    bool in_t = false, in_rph = false;
    for (Pull::Kind k; (k = p.next()) != Pull::Done;) {
      if (k == Pull::Start || k == Pull::Empty) {
        // Each `si` adds an entry even if it holds no text, because cells refer to these strings
        // by position. Its `t` runs are joined, and the phonetic guides in `rPh` are left out.
        if (p.local() == "si") shared.emplace_back();
        else if (p.local() == "rPh") in_rph = k == Pull::Start;
        else if (p.local() == "t") in_t = k == Pull::Start;
      } else if (k == Pull::End) {
        if (p.local() == "t") in_t = false;
        else if (p.local() == "rPh") in_rph = false;
      } else if (k == Pull::Text && in_t && !in_rph && !shared.empty()) {
        shared.back() += p.text();
      }
    }
  }
  Book book;
  Budget budget(limits);
  Pull wb(*workbook);
  std::vector<std::pair<std::string, std::string>> listed;
  // The workbook's order is kept. An id without a relationship yields an empty target, and that
  // sheet then shows its header only.
  for (Pull::Kind k; (k = wb.next()) != Pull::Done;)
    if ((k == Pull::Start || k == Pull::Empty) && wb.local() == "sheet")
      listed.emplace_back(wb.attr("name").value_or(""), targets[wb.attr("id").value_or("")]);
  for (auto& [name, target] : listed) {
    if (book.sheets.size() >= limits.sheets) {
      book.notes += "(only the first " + std::to_string(limits.sheets) + " sheets were read)\n";
      break;
    }
    // Added before its part is read, so a sheet that is missing or broken still appears by name.
    Sheet& sheet = book.sheets.emplace_back(Sheet{name, {}});
    // Past a cap nothing more is taken; the sheets' headers still show.
    std::optional<std::string> xml = target.empty() || budget.spent() ? std::nullopt : pkg->part(target);
    if (!xml) continue;
    try {
      Pull p(*xml);
      // The position of the current cell, zero-based. next_row and next_col hold where a cell
      // without a reference of its own goes.
      std::uint64_t at_row = 0, at_col = 0;
      bool in_c = false;
      std::string type, value, formula, inline_text;
      bool in_v = false, in_f = false, in_t = false;
      // A row numbered past the sheet's last one puts its cells outside.
      std::uint64_t next_row = 0, next_col = 0;
      for (Pull::Kind k; (k = p.next()) != Pull::Done && !budget.spent();) {
        std::string_view n = p.local();
        if (k == Pull::Start || k == Pull::Empty) {
          if (n == "row") {
            auto r = p.attr("r");
            // r="5" gives row index 4. The bound is tested on the double, since casting a value
            // out of range is undefined, and a row past the limit becomes max_rows, which set()
            // reports as outside.
            if (auto d = r ? to_double(*r) : std::nullopt; d && *d >= 1)
              next_row = *d <= static_cast<double>(max_rows) ? static_cast<std::uint64_t>(*d) - 1 : max_rows;
            next_col = 0;
          } else if (n == "c") {
            auto r = p.attr("r");
            std::optional<CellRef> given = r ? parse_cell(*r) : std::nullopt;
            // A cell's own reference wins. Without one it follows the previous cell of the row.
            at_row = given ? given->row : next_row;
            at_col = given ? given->col : next_col;
            in_c = k == Pull::Start;
            type = p.attr("t").value_or("n");
            // The buffers are shared by all cells of the sheet, so leftovers would be appended to
            // this one.
            value.clear(), formula.clear(), inline_text.clear();
          } else if (n == "v") {
            in_v = k == Pull::Start;
          } else if (n == "f") {
            in_f = k == Pull::Start;
          } else if (n == "t") {
            in_t = k == Pull::Start;
          }
        } else if (k == Pull::Text) {
          // Text is appended, not assigned, because the parser may deliver one element's content
          // in several events.
          if (in_v) value += p.text();
          else if (in_f) formula += p.text();
          else if (in_t) inline_text += p.text();
        } else if (k == Pull::End) {
          if (n == "v") in_v = false;
          else if (n == "f") in_f = false;
          else if (n == "t") in_t = false;
          else if (n == "row") next_row = std::min(next_row + 1, max_rows);
          else if (n == "c" && in_c) {
            std::optional<std::string> v;
            if (type == "s") {
              auto idx = to_double(value);
              // An index that is unreadable, negative or past the table gives no value, yet the
              // cell's formula is still stored.
              const bool known = idx && *idx >= 0 && *idx < static_cast<double>(shared.size());
              set(sheet.cells, budget, at_row, at_col, known ? &shared[static_cast<std::size_t>(*idx)] : nullptr,
                  &formula);
            } else {
              if (type == "inlineStr") {
                v = std::move(inline_text);
              } else if (type == "b") {
                // "1" reads as TRUE and other content as FALSE, while a missing value stays empty
                // and is not shown as FALSE.
                v = value == "1" ? "TRUE" : value.empty() ? "" : "FALSE";
              } else if (type == "str" || type == "e" || type == "d") {
                v = value;
              } else {
                // Covers "n", the default when the cell has no type, and types not named above.
                v = number_or_raw(value);
              }
              set(sheet.cells, budget, at_row, at_col, v ? &*v : nullptr, &formula);
            }
            next_col = std::min(at_col + 1, max_cols);
            in_c = false;
          }
        }
      }
    } catch (...) {
      // A sheet the parser rejects keeps what was read of it.
    }
  }
  book.notes += budget.notes(limits);
  book.notes += pkg->notes();
  return book;
}

// ---- ods ----

// "of:=SUM([.A1:.A2])" reads as "SUM(A1:A2)".
std::string ods_formula(std::string f) {
  // Only the dot that opens a reference is dropped, right after a bracket or a colon.
  // "[Sheet1.A1]" keeps its dot and reads as "Sheet1.A1", and so does the one in "1.5".
  if (f.starts_with("of:")) f.erase(0, 3);
  if (f.starts_with("=")) f.erase(0, 1);
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '[' || c == ']') continue;
    if (c == '.' && i > 0 && (f[i - 1] == '[' || f[i - 1] == ':')) continue;
    out += c;
  }
  return out;
}

// Reads all sheets from content.xml in one pass. The row's repeat count is held until its End
// event, as every cell in the row is copied down by it.
std::optional<Book> read_ods(const std::string& file_name, const Limits& limits, std::string& why) {
  std::unique_ptr<Package> pkg = open_package(file_name, limits);
  if (!pkg) return std::nullopt;
  std::optional<std::string> content = pkg->part("content.xml");
  if (!content) {
    refused(*pkg, why);
    return std::nullopt;
  }
  Book book;
  Budget budget(limits);
  Sheet* sheet = nullptr;
  // Set when a table comes after the sheet limit. `sheet` is null by then, so the table's rows and
  // cells fall through unread and only the note remains.
  bool skipping = false;
  // 64 bits: repeats add up past 32 before the sheet's limits cut them off.
  std::uint64_t row = 0, col = 0, row_repeat = 1, col_repeat = 1;
  std::optional<std::string> value, formula;
  std::string text;
  int p_depth = 0, paragraphs = 0;
  bool in_cell = false;
  // A count that is absent, unreadable, below 1 or not below 1e7 is taken as 1, so the result can
  // be added to a position without overflow.
  auto repeat = [](const std::optional<std::string>& s) -> std::uint64_t {
    auto d = s ? to_double(*s) : std::nullopt;
    return d && *d >= 1 && *d < 1e7 ? static_cast<std::uint64_t>(*d) : 1;
  };
  // A repeated cell is copied within the sheet's limits and only as long as
  // the budget lasts: a 1e7 by 1e7 block must not be walked.
  auto put = [&] {
    const std::string* v = value ? &*value : nullptr;
    const std::string* f = formula ? &*formula : nullptr;
    // Returns before the range check on purpose: long runs of blank cells often fill a sheet to
    // its edge, and they should not raise the note about cells left out.
    if ((!v || v->empty()) && (!f || f->empty())) return;
    if (row + row_repeat > max_rows || col + col_repeat > max_cols) budget.outside = true;
    // Clips the block to the sheet: two rows before the limit, a repeat of 5 stores 2. The
    // comparison first keeps the unsigned subtraction from wrapping.
    const std::uint64_t rows = row < max_rows ? std::min(row_repeat, max_rows - row) : 0;
    const std::uint64_t cols = col < max_cols ? std::min(col_repeat, max_cols - col) : 0;
    for (std::uint64_t i = 0; i < cols && !budget.spent(); ++i)
      for (std::uint64_t r = 0; r < rows && !budget.spent(); ++r) set(sheet->cells, budget, row + r, col + i, v, f);
  };
  // Spaces repeated by count build text far faster than the part grows.
  auto add_text = [&](std::string_view piece, std::size_t count = 1) {
    // Checked before the text is built, and a piece that does not fit is dropped whole.
    if (text.size() + piece.size() * count > budget.text_left) {
      budget.text_hit = true;
      return;
    }
    for (std::size_t i = 0; i < count; ++i) text += piece;
  };
  try {
    Pull p(*content);
    for (Pull::Kind k; !budget.spent() && (k = p.next()) != Pull::Done;) {
      std::string_view n = p.local();
      bool start = k == Pull::Start || k == Pull::Empty;
      if (start && n == "table") {
        if (book.sheets.size() >= limits.sheets) {
          skipping = true;
          continue;
        }
        sheet = &book.sheets.emplace_back(Sheet{p.attr("name").value_or(""), {}});
        row = 0;
      } else if (k == Pull::End && n == "table") {
        sheet = nullptr;
      } else if (!sheet) {
        // Content outside a table is ignored. The branches below may therefore use `sheet` without
        // a test.
        continue;
      } else if (start && n == "table-row") {
        row_repeat = repeat(p.attr("number-rows-repeated"));
        col = 0;
        // A self-closed row has no End event, so it advances the position here. Without this, the
        // rows after a blank one would move up.
        if (k == Pull::Empty) row += row_repeat;
      } else if (k == Pull::End && n == "table-row") {
        row += row_repeat;
      } else if (start && (n == "table-cell" || n == "covered-table-cell")) {
        col_repeat = repeat(p.attr("number-columns-repeated"));
        std::string type = p.attr("value-type").value_or("");
        // The typed attribute comes before the displayed text: a float with value "3" shown as
        // "3.00" reads as 3. A string without string-value leaves this unset, and its paragraphs
        // are used at the cell's End.
        value.reset();
        if (type == "float" || type == "percentage" || type == "currency")
          value = number_or_raw(p.attr("value").value_or(""));
        else if (type == "date") value = p.attr("date-value");
        else if (type == "time") value = p.attr("time-value");
        else if (type == "boolean") value = p.attr("boolean-value").value_or("") == "true" ? "TRUE" : "FALSE";
        else if (type == "string" && p.attr("string-value")) value = p.attr("string-value");
        formula = p.attr("formula");
        if (formula) formula = ods_formula(*formula);
        text.clear();
        paragraphs = 0;
        in_cell = k == Pull::Start;
        // A self-closed cell may still carry a value or formula in its attributes, and its columns
        // count even if it is blank.
        if (!in_cell) {
          put();
          col += col_repeat;
        }
      } else if (k == Pull::End && (n == "table-cell" || n == "covered-table-cell")) {
        if (!value && paragraphs > 0) value = std::move(text);
        put();
        col += col_repeat;
        in_cell = false;
      } else if (in_cell && start && n == "p") {
        // The newline goes before the second and later paragraphs, so the text neither starts nor
        // ends with an extra one.
        if (paragraphs++) add_text("\n");
        if (k == Pull::Start) ++p_depth;
      } else if (in_cell && k == Pull::End && n == "p") {
        --p_depth;
      } else if (in_cell && p_depth > 0 && k == Pull::Text) {
        add_text(p.text());
      } else if (in_cell && p_depth > 0 && start && n == "s") {
        // ODF folds runs of spaces into one element with a count: c="3" adds three spaces. At most
        // 1000 are added per element.
        add_text(" ", std::min<std::uint64_t>(repeat(p.attr("c")), 1000));
      } else if (in_cell && p_depth > 0 && start && n == "tab") {
        add_text("\t");
      } else if (in_cell && p_depth > 0 && start && n == "line-break") {
        add_text("\n");
      }
    }
  } catch (...) {
    // An error before the first table means nothing was read, so the file counts as not being ods.
    // After that, the sheets read so far are kept.
    if (book.sheets.empty()) return std::nullopt;
  }
  if (skipping) book.notes += "(only the first " + std::to_string(limits.sheets) + " sheets were read)\n";
  book.notes += budget.notes(limits);
  book.notes += pkg->notes();
  return book;
}

std::string write_book(const Book& book) {
  constexpr std::size_t shown_cap = 4000;
  std::string out;
  for (const Sheet& sheet : book.sheets) {
    // The extent is the highest used position plus one, not a count of filled cells: a sheet with
    // only C5 set shows 5 rows and 3 columns.
    std::uint64_t rows = 0, cols = 0;
    for (const auto& [key, e] : sheet.cells) {
      rows = std::max<std::uint64_t>(rows, key.first + 1ull);
      cols = std::max<std::uint64_t>(cols, key.second + 1ull);
    }
    out += "=== Sheet \"" + sheet.name + "\" (" + std::to_string(rows) + " rows \xC3\x97 " + std::to_string(cols) +
           " columns) ===\n";
    std::size_t written = 0;
    std::uint32_t last_row = 0;
    for (const auto& [key, e] : sheet.cells) {
      // The cap applies to each sheet on its own. With 4003 cells, the first 4000 are written and
      // the line says 3 more.
      if (written == shown_cap) {
        out += "\n\xE2\x80\xA6 " + std::to_string(sheet.cells.size() - shown_cap) + " more cells not shown\n";
        break;
      }
      // Cells come sorted by row and then column, so a change of row starts a new line. Rows
      // without cells leave no blank line, as each cell names its own position.
      if (written) out += key.first == last_row ? " | " : "\n";
      last_row = key.first;
      out += col_name(static_cast<std::uint16_t>(std::min<std::uint32_t>(key.second, 65535))) +
             std::to_string(key.first + 1ull);
      // A formula is shown in place of its stored result, so a cell that has both prints only the
      // formula.
      out += e.formula ? ": =" + *e.formula : ": " + e.value.value_or("");
      ++written;
    }
    out += "\n\n";
  }
  if (!book.notes.empty()) out += book.notes;
  return out;
}

}  // namespace

// `file_name` is what gets opened, while `path` supplies the extension and the name in the error
// message.
std::string sheets_text(const std::filesystem::path& path, const std::string& file_name, const Limits& limits) {
  std::string ext = path.extension().string();
  std::optional<Book> book;
  std::string why;
  // A known extension, matched in lower case only, tries its own reader alone. Any other name goes
  // through xlsx, ods and xls in turn until one returns a book.
  if (ext == ".xlsx" || ext == ".xlsm") book = read_xlsx(file_name, limits, why);
  else if (ext == ".ods") book = read_ods(file_name, limits, why);
  else if (ext == ".xls") book = read_xls(file_name, limits, why);
  else if (!(book = read_xlsx(file_name, limits, why)) && !(book = read_ods(file_name, limits, why)))
    book = read_xls(file_name, limits, why);
  if (!book) {
    try {
      // Thrown and caught at once so that there is a current exception for rethrow_with_context to
      // add the path to.
      throw Error(why.empty() ? "Cannot detect file format" : why);
    } catch (...) {
      rethrow_with_context("opening " + path.string());
    }
  }
  return write_book(*book);
}

}  // namespace halvane::office::read
