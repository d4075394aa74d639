#include "tools/office/xlsx.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include <locale.h>

#include "tools/office/cells.hpp"
#include "tools/office/formula/book.hpp"
#include "tools/office/package.hpp"
#include "tools/office/records.hpp"
#include "tools/office/xlsx_records.hpp"
#include "tools/office/xlsx_rows.hpp"
#include "tools/office/xlsx_sheet.hpp"
#include "tools/office/xlsx_style.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"
#include "util/text.hpp"

namespace halvane::office::xlsx {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t max_format_cells = 200000;
constexpr std::size_t max_cell_chars = 32767;
constexpr std::size_t max_formula_chars = 8192;
constexpr std::size_t max_computed_shown = 40;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool clashes(std::string_view name, const std::vector<std::string>& earlier) {
  return std::any_of(earlier.begin(), earlier.end(), [&](const std::string& e) { return same_name(e, name); });
}

std::string trim_apostrophes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return std::string(s);
}

// A clash takes the first 28 characters and a number; the number grows until
// the name is unique, so the search always ends.
std::string sheet_name(const std::optional<std::string>& given, std::size_t index,
                       const std::vector<std::string>& earlier) {
  std::string kept;
  for (char c : given.value_or(""))
    if (std::string_view("*/:?[\\]").find(c) == std::string_view::npos) kept += c;
  std::string name(utf8::prefix_chars(trim_apostrophes(text::trim(kept)), 31));
  if (name.empty()) name = "Sheet" + std::to_string(index + 1);
  const std::string stem(utf8::prefix_chars(name, 28));
  for (std::size_t n = earlier.size() + 1; clashes(name, earlier); ++n) name = stem + " " + std::to_string(n);
  return name;
}

std::string cell_name(Pos p) { return col_name(p.col) + std::to_string(std::uint64_t{p.row} + 1); }

std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The text libxlsxwriter writes for a number ("%.16G", with a full stop
// while build() holds the C numeric locale).
std::string writer_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 16);
  std::string s(buf, r.ptr);
  for (char& c : s)
    if (c == 'e') c = 'E';
  return s;
}

// Whether libxlsxwriter's 16 significant digits read back as the same number.
bool loses_digits(double v) {
  std::string text = writer_text(v);
  double back = 0;
  std::from_chars(text.data(), text.data() + text.size(), back);
  return back != v;
}

// libxlsxwriter formats numbers with the C library, which follows the
// process locale (a decimal comma under de_DE.UTF-8, taken over by GTK).
// This thread uses the C numeric rules while a workbook is written, and
// the process's own locale again afterwards.
class CNumbers {
 public:
  CNumbers() {
    locale_t current = uselocale(nullptr);
    base_ = duplocale(current);
    if (base_ != nullptr) c_ = newlocale(LC_NUMERIC_MASK, "C", base_);
    if (c_ == nullptr) {
      if (base_ != nullptr) freelocale(base_);
      base_ = nullptr;
      c_ = newlocale(LC_ALL_MASK, "C", nullptr);
    }
    if (c_ != nullptr) old_ = uselocale(c_);
  }
  ~CNumbers() {
    if (c_ == nullptr) return;
    uselocale(old_);
    freelocale(c_);  // newlocale consumed base_
  }
  CNumbers(const CNumbers&) = delete;
  CNumbers& operator=(const CNumbers&) = delete;

 private:
  locale_t base_ = nullptr;
  locale_t c_ = nullptr;
  locale_t old_ = nullptr;
};

void check_parentheses(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (char c : text) {
    if (c == '"') in_string = !in_string;
    else if (!in_string && c == '(') ++depth;
    else if (!in_string && c == ')' && --depth < 0)
      throw Error("formula " + std::string(text) + " has an unmatched )");
  }
  if (in_string) throw Error("formula " + std::string(text) + " has an unclosed quote");
  if (depth > 0) throw Error("formula " + std::string(text) + " has an unclosed (");
}

// The formula as the file holds it: without "{", "=" and "}", prefixed.
std::string file_formula(std::string_view text) {
  if (text.starts_with('{')) text.remove_prefix(1);
  if (text.starts_with('=')) text.remove_prefix(1);
  if (text.ends_with('}')) text.remove_suffix(1);
  return add_future_prefixes(text);
}

void check_limits(const Content& c, Pos p) {
  auto refuse = [&](std::string what) { throw Error("cell " + cell_name(p) + ": " + what); };
  if (c.kind == Content::Kind::text && utf8::length(c.text) > max_cell_chars)
    refuse("text of " + std::to_string(utf8::length(c.text)) + " characters is longer than the 32767 a cell can hold");
  if (c.kind == Content::Kind::link && utf8::length(c.shown) > max_cell_chars)
    refuse("link text of " + std::to_string(utf8::length(c.shown)) +
           " characters is longer than the 32767 a cell can hold");
  if (c.kind == Content::Kind::formula && utf8::length(c.text) > max_formula_chars)
    refuse("formula of " + std::to_string(utf8::length(c.text)) +
           " characters is longer than the 8192 a formula can have");
}

// A cell's content and the characters it takes in its column.
std::pair<Content, std::size_t> read_cell(const nlohmann::json& cell, bool formatted) {
  if (cell.is_string()) {
    const std::string& s = cell.get_ref<const std::string&>();
    return {read_content(cell), s.starts_with('=') ? 12 : utf8::length(s)};
  }
  const record::Node node = record::from_json(cell);
  return {read_content(node), estimate_width(node, formatted)};
}

// The cell as the formula book holds it; nothing for a cell without content.
std::optional<formula::Cell> book_cell(Content&& c) {
  switch (c.kind) {
    case Content::Kind::number: return formula::Val(c.number);
    case Content::Kind::text: return formula::Val(std::move(c.text));
    case Content::Kind::boolean: return formula::Val(c.boolean);
    case Content::Kind::formula: return formula::Formula{std::move(c.text)};
    case Content::Kind::link: return formula::Val(std::move(c.shown));
    case Content::Kind::none: break;
  }
  return std::nullopt;
}

// The cells of the request's rows that may hold content.
std::size_t cell_count(const Rows& rows) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (const nlohmann::json& cell : rows[i]) n += cell.is_null() ? 0 : 1;
  return n;
}

// Checks the sheet's cells (`cells` of them may hold content) and puts
// their values into the book, which holds the only copy of them outside
// the request.
Prepared prepare(const SheetSpec& spec, std::size_t index, const std::vector<std::string>& earlier,
                 formula::Book& book, std::size_t cells, std::size_t& to_come) {
  Prepared p;
  p.spec = &spec;
  p.name = sheet_name(spec.name, index, earlier);
  if (spec.start) {
    auto start = parse_cell(*spec.start);
    if (!start) throw Error("invalid start cell " + records::quoted(*spec.start));
    p.start_row = start->row;
    p.start_col = start->col;
  }
  std::size_t width = 0;
  for (std::size_t i = 0; i < spec.rows.size(); ++i) width = std::max(width, spec.rows[i].size());
  // Counted in 64 bits: a start near the edge must not wrap around.
  if (std::uint64_t{p.start_row} + spec.rows.size() > LXW_ROW_MAX ||
      std::uint64_t{p.start_col} + width > LXW_COL_MAX)
    throw Error(lxw_strerror(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE));
  p.width = static_cast<std::uint16_t>(width);
  p.rows = static_cast<std::uint32_t>(spec.rows.size());
  p.header = (spec.header || spec.table) && !spec.rows.empty();

  const std::uint32_t sheet = book.sheet(p.name);
  book.reserve(sheet, to_come, cells);
  to_come -= cells;
  p.widest.assign(width, 0);
  for (std::size_t i = 0; i < spec.rows.size(); ++i) {
    const nlohmann::json& row = spec.rows[i];
    const bool header_row = i == 0 && p.header;
    for (std::size_t j = 0; j < row.size(); ++j) {
      const bool formatted = j < spec.columns.size() && spec.columns[j].format;
      auto [content, chars] = read_cell(row[j], formatted);
      p.widest[j] = std::max(p.widest[j], chars + (header_row ? 3 : 0));
      Pos pos{static_cast<std::uint32_t>(p.start_row + i), static_cast<std::uint16_t>(p.start_col + j)};
      check_limits(content, pos);
      if (auto cell = book_cell(std::move(content))) book.add(sheet, pos.row, pos.col, std::move(*cell));
    }
  }

  std::uint64_t covered = 0;
  for (const RangeFormat& f : spec.formats) {
    auto r = parse_range(f.range);
    if (!r) throw Error("invalid range " + records::quoted(f.range));
    covered += (std::uint64_t{r->last_row} - r->first_row + 1) * (std::uint64_t{r->last_col} - r->first_col + 1);
    if (covered > max_format_cells) throw Error("format ranges cover too many cells; use tighter ranges");
    if (r->last_row >= LXW_ROW_MAX) throw Error(lxw_strerror(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE));
    // Each style under the range becomes one new style, whatever the cells.
    std::map<std::uint32_t, std::uint32_t> layered;
    for (std::uint32_t row = r->first_row; row <= r->last_row; ++row)
      for (std::uint32_t col = r->first_col; col <= r->last_col; ++col) {
        const Pos pos{row, static_cast<std::uint16_t>(col)};
        auto it = p.ranged.find(pos);
        if (it == p.ranged.end()) it = p.ranged.emplace(pos, p.intern(p.style_at(pos).value_or(Style{}))).first;
        auto [to, fresh] = layered.try_emplace(it->second, 0);
        if (fresh) to->second = p.intern(p.style_list[it->second].over(f.style));
        it->second = to->second;
      }
  }
  return p;
}

// Labels the summary lists: the first few of them, and how many there are.
struct Listed {
  std::size_t count = 0;
  std::vector<std::string> first;
  // `label` makes the text, only for one that is shown.
  template <class F>
  void add(F&& label) {
    if (count++ < max_computed_shown) first.push_back(label());
  }
};

struct Results {
  std::vector<std::string> sheet_lines;
  Listed computed;
  std::vector<std::string> errors;
  std::size_t not_computed = 0;
  // Formulas a limit of the evaluator stopped, by limit: their labels.
  std::map<formula::Stop, Listed> stopped;
  ExactNumbers exact;
};

// A private folder for libxlsxwriter's output and its own temporary files,
// removed with everything in it.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string tmpl = (fs::temp_directory_path() / "halvane-xlsx-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw Error("creating a temporary folder: " + std::string(std::strerror(errno)));
    path_ = tmpl;
  }
  ~PrivateFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class Workbook {
 public:
  Workbook(const fs::path& file, const fs::path& tmpdir, bool constant_memory) : tmpdir_(tmpdir.string()) {
    lxw_workbook_options options{};
    options.tmpdir = tmpdir_.data();
    options.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
    wb_ = workbook_new_opt(file.c_str(), &options);
    if (wb_ == nullptr) throw Error("the workbook writer could not start");
  }
  ~Workbook() {
    if (wb_ != nullptr) lxw_workbook_free(wb_);
  }
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;
  lxw_workbook* get() { return wb_; }
  lxw_error close() {
    lxw_error e = workbook_close(wb_);
    wb_ = nullptr;  // freed by workbook_close either way
    return e;
  }

 private:
  std::string tmpdir_;
  lxw_workbook* wb_ = nullptr;
};

// A cell being written: its content, with the texts where they are held
// (a plain text in the request, the rest in `owned`).
struct Written {
  Content::Kind kind = Content::Kind::none;
  double number = 0;
  bool boolean = false;
  std::string_view text;   // text, formula (with its "="), link address
  std::string_view shown;  // a link's shown text
  Content owned;
};

void read_written(const nlohmann::json& cell, Written& w) {
  if (cell.is_string()) {
    const std::string& s = cell.get_ref<const std::string&>();
    w.kind = s.size() >= 2 && s[0] == '=' ? Content::Kind::formula : Content::Kind::text;
    w.text = s;
    return;
  }
  w.owned = read_content(record::from_json(cell));
  w.kind = w.owned.kind;
  w.number = w.owned.number;
  w.boolean = w.owned.boolean;
  w.text = w.owned.text;
  w.shown = w.owned.shown;
}

constexpr std::uint32_t no_style = 0xFFFFFFFFu;

// The style id of each cell of the request's rows and of each further cell
// under a format range, in the order libxlsxwriter takes them: by row, then
// by column. Cells that are not objects share their column's style.
class StyleWalk {
 public:
  explicit StyleWalk(Prepared& p) : p_(p), ranged_(p.ranged.begin()) {}

  // The positions under format ranges before `pos` that are not cells of
  // the rows, each with its style id.
  template <class F>
  void before(Pos pos, F&& each) {
    for (; ranged_ != p_.ranged.end() && ranged_->first < pos; ++ranged_) each(ranged_->first, ranged_->second);
  }
  // Everything left.
  template <class F>
  void rest(F&& each) {
    for (; ranged_ != p_.ranged.end(); ++ranged_) each(ranged_->first, ranged_->second);
  }

  std::uint32_t at(Pos pos, std::size_t i, std::size_t j, const nlohmann::json& cell) {
    if (ranged_ != p_.ranged.end() && ranged_->first == pos) return (ranged_++)->second;
    if (cell.is_object()) return id(p_.base_style(i, j, cell));
    const bool header_row = i == 0 && p_.header;
    std::vector<std::uint32_t>& ids = header_row ? header_ : body_;
    if (ids.size() <= j) ids.resize(j + 1, unknown);
    if (ids[j] == unknown) ids[j] = id(p_.base_style(i, j, cell));
    return ids[j];
  }

 private:
  static constexpr std::uint32_t unknown = 0xFFFFFFFEu;
  std::uint32_t id(const Style& s) { return s.empty() ? no_style : p_.intern(s); }

  Prepared& p_;
  std::map<Pos, std::uint32_t>::const_iterator ranged_;
  std::vector<std::uint32_t> body_, header_;
};

// `rows`, when the workbook streams its rows, takes the exact texts of
// numbers as the rows are written; without it they go to results.exact for
// the package rewrite.
void write_cells(Sheet& sheet, Prepared& p, const formula::Book& book, bool several, std::size_t index,
                 Results& results, ExactRows* rows) {
  auto& patched = results.exact["xl/worksheets/sheet" + std::to_string(index + 1) + ".xml"];
  auto exact = [&](std::string cell, std::string text) {
    if (rows) rows->set(std::move(cell), std::move(text));
    else patched[std::move(cell)] = std::move(text);
  };
  auto blank = [&](Pos pos, std::uint32_t style) {
    check(worksheet_write_blank(sheet.ws, pos.row, pos.col, sheet.format(p, style)));
  };

  StyleWalk styles(p);
  Written w;
  const Rows& cells = p.spec->rows;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const nlohmann::json& row = cells[i];
    for (std::size_t j = 0; j < row.size(); ++j) {
      const Pos pos{static_cast<std::uint32_t>(p.start_row + i), static_cast<std::uint16_t>(p.start_col + j)};
      styles.before(pos, blank);
      const std::uint32_t style_id = styles.at(pos, i, j, row[j]);
      read_written(row[j], w);
      const Style* style = style_id == no_style ? nullptr : &p.style_list[style_id];
      lxw_format* format = style_id == no_style ? nullptr : sheet.format(p, style_id);
      switch (w.kind) {
        case Content::Kind::none:
          if (style) check(worksheet_write_blank(sheet.ws, pos.row, pos.col, format));
          break;
        case Content::Kind::number:
          check(worksheet_write_number(sheet.ws, pos.row, pos.col, w.number, format));
          if (loses_digits(w.number)) exact(cell_name(pos), shortest(w.number));
          break;
        case Content::Kind::text:
          check(worksheet_write_string(sheet.ws, pos.row, pos.col, w.text.data(), format));
          break;
        case Content::Kind::boolean:
          check(worksheet_write_boolean(sheet.ws, pos.row, pos.col, w.boolean, format));
          break;
        case Content::Kind::link:
          check(worksheet_write_url_opt(sheet.ws, pos.row, pos.col, w.text.data(), format, w.shown.data(), nullptr));
          break;
        case Content::Kind::formula: {
          ++sheet.formulas;
          const std::string name = cell_name(pos);
          with_context("cell " + name, [&] { check_parentheses(w.text); });
          const std::string f = file_formula(w.text);
          auto value = book.value(p.name, pos.row, pos.col);
          auto label = [&] { return several ? p.name + "!" + name : name; };
          if (!value) {
            formula::Stop why = book.why_not(p.name, pos.row, pos.col);
            if (why == formula::Stop::unsupported) ++results.not_computed;
            else results.stopped[why].add(label);
            check(worksheet_write_formula_str(sheet.ws, pos.row, pos.col, f.c_str(), format, ""));
            break;
          }
          if (value->is_error()) {
            results.errors.push_back(label() + " " + std::string(w.text) + " → " + value->cached());
          } else {
            results.computed.add([&] {
              std::string shown = value->cached();
              if (value->is_number())
                shown = shown_number(value->number(), style && style->format ? number_format(*style->format) : "");
              return label() + " = " + shown;
            });
          }
          if (value->caches_as_number()) {
            check(worksheet_write_formula_num(sheet.ws, pos.row, pos.col, f.c_str(), format, value->number()));
            // The cached result is the positional text, never "1E+21".
            if (std::string cached = value->cached(); cached != writer_text(value->number()))
              exact(name, std::move(cached));
          } else {
            // Booleans, errors, texts and non-finite numbers: a text result,
            // which every reader accepts (#CYCLE! is no error code Excel knows).
            check(worksheet_write_formula_str(sheet.ws, pos.row, pos.col, f.c_str(), format, value->cached().c_str()));
          }
          break;
        }
      }
    }
  }
  styles.rest(blank);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("reading the saved workbook: " + std::string(std::strerror(errno)));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string join(const std::vector<std::string>& items, std::string_view sep, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// What a limit of the evaluator guards, as the summary names it.
std::string limit_text(formula::Stop why) {
  const formula::Limits limits;
  switch (why) {
    case formula::Stop::nesting: return "nesting (" + std::to_string(limits.nesting) + " levels within one formula)";
    case formula::Stop::depth:
      return "depth (nesting or a chain of formula cells deeper than its stack can follow)";
    case formula::Stop::work:
      return "work (" + std::to_string(limits.reads) + " cell reads in a workbook, " +
             std::to_string(limits.formula_reads) + " in one formula)";
    case formula::Stop::range: return "range size (100000 cells in one range)";
    case formula::Stop::text: return "text length (" + std::to_string(limits.text_chars) + " characters)";
    case formula::Stop::unsupported: break;
  }
  return "its limits";
}

std::string summary(const Results& r) {
  std::string out = join(r.sheet_lines, "; ", r.sheet_lines.size()) + ".";
  if (!r.errors.empty()) out += "\nFormula errors to fix: " + join(r.errors, "; ", r.errors.size()) + ".";
  // The first labels of a list, and how many more there are.
  auto listed = [&](const Listed& l) {
    out += join(l.first, ", ", max_computed_shown);
    if (l.count > max_computed_shown) out += ", … and " + std::to_string(l.count - max_computed_shown) + " more";
    out += ".";
  };
  if (r.computed.count > 0) {
    out += "\nComputed values (quote these, not your own arithmetic): ";
    listed(r.computed);
  }
  if (r.not_computed > 0)
    out += "\n" + std::to_string(r.not_computed) +
           " formulas use functions calculated only when the file is opened in Excel or LibreOffice.";
  for (const auto& [why, labels] : r.stopped) {
    out += "\n" + std::to_string(labels.count) + " formulas were stopped by the formula evaluator's limit on " +
           limit_text(why) + " and are calculated only when the file is opened in Excel or LibreOffice: ";
    listed(labels);
  }
  return out;
}

}  // namespace

std::string build(const nlohmann::json& args, const Destination& target) {
  const CNumbers c_numbers;
  const Spec spec = read_spec(args);
  if (spec.sheets.empty()) throw Error("a spreadsheet needs at least one sheet");
  std::vector<Prepared> sheets;
  std::vector<std::string> names;
  // The cells' values are held once, by the book; the writer reads the
  // rest from the request's rows again.
  auto book = std::make_unique<formula::Book>(formula::Limits{});
  // Counted once: each pass over a large request's cells reads memory
  // far beyond the cache.
  std::vector<std::size_t> counts;
  std::size_t to_come = 0;
  for (const SheetSpec& s : spec.sheets) to_come += counts.emplace_back(cell_count(s.rows));
  for (std::size_t i = 0; i < spec.sheets.size(); ++i) {
    sheets.push_back(prepare(spec.sheets[i], i, names, *book, counts[i], to_come));
    names.push_back(sheets.back().name);
  }

  PrivateFolder folder;
  const fs::path saved = folder.path() / "book.xlsx";
  // Rows are written as they come, without libxlsxwriter's cell tree,
  // unless a sheet has a table or merges: libxlsxwriter makes no tables in
  // that mode, and a merge's formatted cells reach into rows already done.
  const bool stream = std::none_of(sheets.begin(), sheets.end(),
                                   [](const Prepared& p) { return p.spec->table || !p.spec->merge.empty(); });
  std::vector<std::unique_ptr<ExactRows>> rows;  // outlive the workbook
  Workbook wb(saved, folder.path(), stream);
  Formats formats(wb.get());
  Results results;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    Prepared& p = sheets[i];
    if (lxw_error e = workbook_validate_sheet_name(wb.get(), p.name.c_str()); e != LXW_NO_ERROR)
      throw Error(lxw_strerror(e));
    Sheet sheet{wb.get(), workbook_add_worksheet(wb.get(), p.name.c_str()), formats, names};
    if (sheet.ws == nullptr) throw Error("the workbook writer refused the sheet name " + records::quoted(p.name));
    if (stream) rows.push_back(std::make_unique<ExactRows>(sheet.ws, folder.path().string()));
    add_merges(sheet, p);
    write_cells(sheet, p, *book, sheets.size() > 1, i, results, stream ? rows.back().get() : nullptr);
    add_features(sheet, p);
    results.sheet_lines.push_back(sheet_line(sheet, p));
  }
  book.reset();  // before the package is read back
  if (lxw_error e = wb.close(); e != LXW_NO_ERROR)
    throw Error("saving " + target.path.string() + ": " + lxw_strerror(e));
  replace_file(target, rewrite_package(read_file(saved), results.exact));
  return summary(results);
}

}  // namespace halvane::office::xlsx
