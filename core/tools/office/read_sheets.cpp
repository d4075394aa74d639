// Spreadsheets as text: xlsx/xlsm and ods by our own readers, xls by FreeXL.
#include <freexl.h>

#include <map>

#include "tools/office/cells.hpp"
#include "tools/office/read.hpp"
#include "tools/office/read_pull.hpp"
#include "util/error.hpp"

namespace halvane::office::read {
namespace {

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

// Cells collected across the workbook; past the cap the rest is left out.
struct Budget {
  std::size_t left;
  bool hit = false;
  bool take() {
    if (left == 0) return hit = true, false;
    --left;
    return true;
  }
};

void set(Cells& cells, Budget& budget, std::uint32_t row, std::uint32_t col, std::optional<std::string> value,
         std::optional<std::string> formula) {
  if (value && value->empty()) value.reset();
  if (formula && formula->empty()) formula.reset();
  if (!value && !formula) return;
  auto key = std::make_pair(row, col);
  auto it = cells.find(key);
  if (it == cells.end()) {
    if (!budget.take()) return;
    it = cells.emplace(key, Entry{}).first;
  }
  if (value) it->second.value = std::move(value);
  if (formula) it->second.formula = std::move(formula);
}

std::optional<double> to_double(const std::string& s) {
  try {
    std::size_t used = 0;
    double v = std::stod(s, &used);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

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
  if (target.starts_with("/")) return target.substr(1);
  return "xl/" + target;
}

std::optional<Book> read_xlsx(const std::string& file_name, const Limits& limits) {
  std::unique_ptr<Package> pkg = open_package(file_name, limits);
  if (!pkg) return std::nullopt;
  std::optional<std::string> workbook = pkg->part("xl/workbook.xml");
  if (!workbook) return std::nullopt;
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
    bool in_t = false, in_rph = false;
    for (Pull::Kind k; (k = p.next()) != Pull::Done;) {
      if (k == Pull::Start || k == Pull::Empty) {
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
  Budget budget{limits.cells};
  Pull wb(*workbook);
  std::vector<std::pair<std::string, std::string>> listed;
  for (Pull::Kind k; (k = wb.next()) != Pull::Done;)
    if ((k == Pull::Start || k == Pull::Empty) && wb.local() == "sheet")
      listed.emplace_back(wb.attr("name").value_or(""), targets[wb.attr("id").value_or("")]);
  for (auto& [name, target] : listed) {
    if (book.sheets.size() >= limits.sheets) {
      book.notes += "(only the first " + std::to_string(limits.sheets) + " sheets were read)\n";
      break;
    }
    Sheet& sheet = book.sheets.emplace_back(Sheet{name, {}});
    std::optional<std::string> xml = target.empty() ? std::nullopt : pkg->part(target);
    if (!xml) continue;
    try {
      Pull p(*xml);
      CellRef at{};
      bool in_c = false;
      std::string type, value, formula, inline_text;
      bool in_v = false, in_f = false, in_t = false;
      std::uint32_t next_row = 0, next_col = 0;
      for (Pull::Kind k; (k = p.next()) != Pull::Done;) {
        std::string_view n = p.local();
        if (k == Pull::Start || k == Pull::Empty) {
          if (n == "row") {
            auto r = p.attr("r");
            if (auto d = r ? to_double(*r) : std::nullopt; d && *d >= 1) next_row = static_cast<std::uint32_t>(*d) - 1;
            next_col = 0;
          } else if (n == "c") {
            auto r = p.attr("r");
            std::optional<CellRef> given = r ? parse_cell(*r) : std::nullopt;
            at = given ? *given : CellRef{next_row, static_cast<std::uint16_t>(std::min<std::uint32_t>(next_col, 65535))};
            in_c = k == Pull::Start;
            type = p.attr("t").value_or("n");
            value.clear(), formula.clear(), inline_text.clear();
          } else if (n == "v") {
            in_v = k == Pull::Start;
          } else if (n == "f") {
            in_f = k == Pull::Start;
          } else if (n == "t") {
            in_t = k == Pull::Start;
          }
        } else if (k == Pull::Text) {
          if (in_v) value += p.text();
          else if (in_f) formula += p.text();
          else if (in_t) inline_text += p.text();
        } else if (k == Pull::End) {
          if (n == "v") in_v = false;
          else if (n == "f") in_f = false;
          else if (n == "t") in_t = false;
          else if (n == "row") ++next_row;
          else if (n == "c" && in_c) {
            std::optional<std::string> v;
            if (type == "s") {
              auto idx = to_double(value);
              if (idx && *idx >= 0 && *idx < static_cast<double>(shared.size())) v = shared[static_cast<std::size_t>(*idx)];
            } else if (type == "inlineStr") {
              v = inline_text;
            } else if (type == "b") {
              v = value == "1" ? "TRUE" : value.empty() ? "" : "FALSE";
            } else if (type == "str" || type == "e" || type == "d") {
              v = value;
            } else {
              v = number_or_raw(value);
            }
            set(sheet.cells, budget, at.row, at.col, std::move(v),
                formula.empty() ? std::nullopt : std::optional<std::string>(formula));
            next_col = at.col + 1u;
            in_c = false;
          }
        }
      }
    } catch (...) {
      // A sheet the parser rejects keeps what was read of it.
    }
  }
  if (budget.hit) book.notes += "(only the first " + std::to_string(limits.cells) + " cells were read)\n";
  book.notes += pkg->notes();
  return book;
}

// ---- ods ----

// "of:=SUM([.A1:.A2])" reads as "SUM(A1:A2)".
std::string ods_formula(std::string f) {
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

std::optional<Book> read_ods(const std::string& file_name, const Limits& limits) {
  std::unique_ptr<Package> pkg = open_package(file_name, limits);
  if (!pkg) return std::nullopt;
  std::optional<std::string> content = pkg->part("content.xml");
  if (!content) return std::nullopt;
  Book book;
  Budget budget{limits.cells};
  Sheet* sheet = nullptr;
  bool skipping = false;
  std::uint32_t row = 0, col = 0, row_repeat = 1, col_repeat = 1;
  std::optional<std::string> value, formula;
  std::string text;
  int p_depth = 0, paragraphs = 0;
  bool in_cell = false;
  auto repeat = [](const std::optional<std::string>& s) -> std::uint32_t {
    auto d = s ? to_double(*s) : std::nullopt;
    return d && *d >= 1 && *d < 1e7 ? static_cast<std::uint32_t>(*d) : 1;
  };
  try {
    Pull p(*content);
    for (Pull::Kind k; (k = p.next()) != Pull::Done;) {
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
        continue;
      } else if (start && n == "table-row") {
        row_repeat = repeat(p.attr("number-rows-repeated"));
        col = 0;
        if (k == Pull::Empty) row += row_repeat;
      } else if (k == Pull::End && n == "table-row") {
        row += row_repeat;
      } else if (start && (n == "table-cell" || n == "covered-table-cell")) {
        col_repeat = repeat(p.attr("number-columns-repeated"));
        std::string type = p.attr("value-type").value_or("");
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
        if (!in_cell) {
          for (std::uint32_t i = 0; i < col_repeat && (value || formula); ++i)
            for (std::uint32_t r = 0; r < row_repeat; ++r) set(sheet->cells, budget, row + r, col + i, value, formula);
          col += col_repeat;
        }
      } else if (k == Pull::End && (n == "table-cell" || n == "covered-table-cell")) {
        if (!value && paragraphs > 0) value = text;
        for (std::uint32_t i = 0; i < col_repeat && (value || formula); ++i)
          for (std::uint32_t r = 0; r < row_repeat; ++r) set(sheet->cells, budget, row + r, col + i, value, formula);
        col += col_repeat;
        in_cell = false;
      } else if (in_cell && start && n == "p") {
        if (paragraphs++) text += '\n';
        if (k == Pull::Start) ++p_depth;
      } else if (in_cell && k == Pull::End && n == "p") {
        --p_depth;
      } else if (in_cell && p_depth > 0 && k == Pull::Text) {
        text += p.text();
      } else if (in_cell && p_depth > 0 && start && n == "s") {
        text.append(repeat(p.attr("c")) > 1000 ? 1000 : repeat(p.attr("c")), ' ');
      } else if (in_cell && p_depth > 0 && start && n == "tab") {
        text += '\t';
      } else if (in_cell && p_depth > 0 && start && n == "line-break") {
        text += '\n';
      }
    }
  } catch (...) {
    if (book.sheets.empty()) return std::nullopt;
  }
  if (skipping) book.notes += "(only the first " + std::to_string(limits.sheets) + " sheets were read)\n";
  if (budget.hit) book.notes += "(only the first " + std::to_string(limits.cells) + " cells were read)\n";
  book.notes += pkg->notes();
  return book;
}

// ---- xls ----

std::optional<Book> read_xls(const std::string& file_name, const Limits& limits) {
  const void* h = nullptr;
  if (freexl_open(file_name.c_str(), &h) != FREEXL_OK) {
    if (h) freexl_close(h);
    return std::nullopt;
  }
  Book book;
  Budget budget{limits.cells};
  unsigned count = 0;
  freexl_get_info(h, FREEXL_BIFF_SHEET_COUNT, &count);
  for (unsigned s = 0; s < count; ++s) {
    if (book.sheets.size() >= limits.sheets) {
      book.notes += "(only the first " + std::to_string(limits.sheets) + " sheets were read)\n";
      break;
    }
    const char* name = nullptr;
    freexl_get_worksheet_name(h, static_cast<unsigned short>(s), &name);
    Sheet& sheet = book.sheets.emplace_back(Sheet{name ? name : "", {}});
    unsigned rows = 0;
    unsigned short cols = 0;
    if (freexl_select_active_worksheet(h, static_cast<unsigned short>(s)) != FREEXL_OK ||
        freexl_worksheet_dimensions(h, &rows, &cols) != FREEXL_OK)
      continue;
    for (unsigned r = 0; r < rows && !budget.hit; ++r)
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue v{};
        if (freexl_get_cell_value(h, r, c, &v) != FREEXL_OK) continue;
        std::optional<std::string> t;
        switch (v.type) {
          case FREEXL_CELL_INT: t = std::to_string(v.value.int_value); break;
          case FREEXL_CELL_DOUBLE: t = number_text(v.value.double_value); break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            if (v.value.text_value) t = v.value.text_value;
            break;
          default: break;
        }
        set(sheet.cells, budget, r, c, std::move(t), std::nullopt);
      }
  }
  freexl_close(h);
  if (budget.hit) book.notes += "(only the first " + std::to_string(limits.cells) + " cells were read)\n";
  return book;
}

std::string write_book(const Book& book) {
  constexpr std::size_t shown_cap = 4000;
  std::string out;
  for (const Sheet& sheet : book.sheets) {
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
      if (written == shown_cap) {
        out += "\n\xE2\x80\xA6 " + std::to_string(sheet.cells.size() - shown_cap) + " more cells not shown\n";
        break;
      }
      if (written) out += key.first == last_row ? " | " : "\n";
      last_row = key.first;
      out += col_name(static_cast<std::uint16_t>(std::min<std::uint32_t>(key.second, 65535))) +
             std::to_string(key.first + 1ull);
      out += e.formula ? ": =" + *e.formula : ": " + e.value.value_or("");
      ++written;
    }
    out += "\n\n";
  }
  if (!book.notes.empty()) out += book.notes;
  return out;
}

}  // namespace

std::string sheets_text(const std::filesystem::path& path, const std::string& file_name, const Limits& limits) {
  std::string ext = path.extension().string();
  std::optional<Book> book;
  if (ext == ".xlsx" || ext == ".xlsm") book = read_xlsx(file_name, limits);
  else if (ext == ".ods") book = read_ods(file_name, limits);
  else if (ext == ".xls") book = read_xls(file_name, limits);
  else if (!(book = read_xlsx(file_name, limits)) && !(book = read_xls(file_name, limits)))
    book = read_ods(file_name, limits);
  if (!book) {
    try {
      throw Error("Cannot detect file format");
    } catch (...) {
      rethrow_with_context("opening " + path.string());
    }
  }
  return write_book(*book);
}

}  // namespace halvane::office::read
