/*
 * Adds to a worksheet what goes beyond its plain cells: column widths, table or filter, frozen
 * panes, drop-downs, charts and merges. It also works out each cell's style and turns styles into
 * workbook formats. add_features runs most of these steps from a Prepared sheet, while add_merges
 * is a separate call. Positions in a Prepared are counted from the sheet's corner, whereas the
 * request's rows begin at its start cell, so cell_at translates between them. Requests that the
 * library would accept but Excel would repair or open broken are refused here with an error.
 */
#include "tools/office/xlsx_sheet.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "tools/office/records.hpp"
#include "tools/office/xlsx_style.hpp"
#include "util/error.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"
#include "util/text.hpp"

namespace halvane::office::xlsx {
namespace {

using record::Node;

// Gives the library's own wording for a position outside the sheet, for checks made before or
// instead of a library call.
[[noreturn]] void out_of_range() { throw Error(lxw_strerror(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE)); }

}  // namespace

// Estimates how many characters a cell shows. An object is measured by its `value`, and a `format`
// key beside it counts as formatted wherever it stands. A formula counts as 12 whatever its
// length, since its result is not known here.
std::size_t estimate_width(const Node& cell, bool formatted) {
  switch (cell.kind) {
    case Node::Kind::null:
    case Node::Kind::array: return 0;
    case Node::Kind::boolean: return 5;
    case Node::Kind::string: return cell.string.starts_with('=') ? 12 : utf8::length(cell.string);
    case Node::Kind::negative:
    case Node::Kind::unsigned_integer:
    // Leaves room for what a number format may add: a number of 6 characters counts as 8, or as 12
    // when formatted.
    case Node::Kind::floating: return records::compact(cell).size() + 2 + (formatted ? 4 : 0);
    case Node::Kind::object: {
      const Node* value = nullptr;
      bool has_format = false;
      for (const record::Member& m : cell.members) {
        if (m.key == "formula") return 12;
        if (m.key == "value") value = &m.value;
        if (m.key == "format") has_format = true;
      }
      return value ? estimate_width(*value, formatted || has_format) : 0;
    }
  }
  return 0;
}

const nlohmann::json* Prepared::cell_at(Pos pos) const {
  // Must come before the subtractions, which would otherwise turn a position above or left of the
  // start cell into a huge index.
  if (pos.row < start_row || pos.col < start_col) return nullptr;
  const std::size_t i = pos.row - start_row;
  const std::size_t j = pos.col - start_col;
  // Rows may differ in length, so the column is checked against its own row and not against the
  // sheet's width.
  if (i >= spec->rows.size() || j >= spec->rows[i].size()) return nullptr;
  return &spec->rows[i][j];
}

// Layers a cell's style from the bottom up: column format, header look, then the cell's own keys.
// `i` and `j` count from the start cell, not from A1. The header row skips the column format, so a
// heading is not formatted as a percentage, say.
Style Prepared::base_style(std::size_t i, std::size_t j, const nlohmann::json& cell) const {
  static const Style header_style{.bold = true, .fill = "#EEF1F6", .border = true};
  const bool header_row = i == 0 && header;
  Style style;
  if (j < spec->columns.size() && spec->columns[j].format && !header_row) style.format = spec->columns[j].format;
  if (header_row) style = style.over(header_style);
  // A cell whose style keys cannot be read adds nothing, and the layers below stay.
  if (cell.is_object()) style = style.over(read_cell_style(record::from_json(cell)).value_or(Style{}));
  return style;
}

// Null cells and objects that carry only style keys count as empty, just as positions outside the
// rows do.
bool Prepared::has_content(Pos pos) const {
  const nlohmann::json* cell = cell_at(pos);
  return cell != nullptr && read_content(*cell).kind != Content::Kind::none;
}

std::optional<Style> Prepared::style_at(Pos pos) const {
  // A position covered by `ranged` takes its listed style as it is; the layers of base_style are
  // not applied again here. Such a position may lie outside the rows.
  if (auto it = ranged.find(pos); it != ranged.end()) return style_list[it->second];
  const nlohmann::json* cell = cell_at(pos);
  if (cell == nullptr) return std::nullopt;
  Style s = base_style(pos.row - start_row, pos.col - start_col, *cell);
  if (s.empty()) return std::nullopt;
  return s;
}

namespace {

void set_widths(Sheet& sheet, const Prepared& p) {
  const SheetSpec& spec = *p.spec;
  for (std::size_t c = 0; c < p.width; ++c) {
    double width;
    if (c < spec.columns.size() && spec.columns[c].width) {
      width = *spec.columns[c].width;
    } else {
      std::size_t widest = c < p.widest.size() ? p.widest[c] : 0;
      // Applies to estimated widths only: a widest text of 3 gives 8, 20 gives 22 and 90 gives 60.
      // A width from the request skips this and is held to 1 through 255 below.
      width = static_cast<double>(std::clamp<std::size_t>(widest + 2, 8, 60));
    }
    // Written as a negated comparison because every comparison with NaN is false; `width < 1`
    // would let it through.
    if (!(width >= 1)) width = 1;  // NaN too
    width = std::min(width, 255.0);
    auto col = static_cast<lxw_col_t>(p.start_col + c);
    check(worksheet_set_column(sheet.ws, col, col, width, nullptr));
  }
}

using text::ascii_lower;

// Makes the header row a table, or a filter when there is at least one row below it. Reads the
// first row, so the sheet must have one.
void add_header(Sheet& sheet, const Prepared& p) {
  const SheetSpec& spec = *p.spec;
  const std::uint32_t last_row = p.start_row + p.rows - 1;
  const auto last_col = static_cast<lxw_col_t>(p.start_col + p.width - 1);
  if (spec.table) {
    std::vector<std::string> headers;
    const auto& first = spec.rows.front();
    for (std::size_t j = 0; j < p.width; ++j) {
      std::string h;
      if (j < first.size() && !first[j].is_null())
        h = first[j].is_string() ? first[j].get<std::string>() : records::compact(record::from_json(first[j]));
      // An absent, null or empty heading gets a name by position, such as "Column3". That name
      // takes part in the duplicate check too, so a real heading "column3" elsewhere clashes with
      // it.
      if (h.empty()) h = "Column" + std::to_string(j + 1);
      headers.push_back(std::move(h));
    }
    // Excel repairs a table whose column names repeat (letter case aside).
    std::vector<std::string> seen;
    for (const auto& h : headers) {
      std::string key = ascii_lower(h);
      if (std::find(seen.begin(), seen.end(), key) != seen.end())
        throw Error("table header " + records::quoted(h) + " appears twice; table columns need different names");
      seen.push_back(std::move(key));
    }
    // Sized once up front: the pointers collected below would dangle if this vector grew.
    // `headers` must likewise stay unchanged until the table is added, since the columns point
    // into its strings.
    std::vector<lxw_table_column> columns(headers.size());
    std::vector<lxw_table_column*> pointers;
    for (std::size_t j = 0; j < headers.size(); ++j) {
      columns[j].header = headers[j].data();
      // The table writes its header cells itself: keep their style.
      if (auto s = p.style_at(Pos{p.start_row, static_cast<std::uint16_t>(p.start_col + j)}))
        columns[j].header_format = sheet.format(*s);
      pointers.push_back(&columns[j]);
    }
    // The library finds the end of the column list by this null.
    pointers.push_back(nullptr);
    lxw_table_options options{};
    options.columns = pointers.data();
    // A table needs a row beneath its header, so a sheet with only a heading in row 0 gets a table
    // over rows 0 and 1.
    std::uint32_t table_last = std::max(last_row, p.start_row + 1);
    if (table_last >= LXW_ROW_MAX) out_of_range();
    check(worksheet_add_table(sheet.ws, p.start_row, p.start_col, table_last, last_col, &options));
  } else if (p.rows >= 2) {
    check(worksheet_autofilter(sheet.ws, p.start_row, p.start_col, last_row, last_col));
  }
  // Without a freeze cell in the request, the rows down to the header stay in view; with a header
  // in row 2 the split is at row 3. Otherwise add_freeze decides.
  if (!spec.freeze) {
    if (std::uint64_t{p.start_row} + 1 >= LXW_ROW_MAX) out_of_range();
    worksheet_freeze_panes(sheet.ws, p.start_row + 1, 0);
  }
}

void add_freeze(Sheet& sheet, const std::string& text) {
  auto cell = parse_cell(text);
  if (!cell) throw Error("invalid freeze cell " + records::quoted(text));
  // worksheet_freeze_panes returns no error, so the limits have to be checked here.
  if (cell->row >= LXW_ROW_MAX || cell->col >= LXW_COL_MAX) out_of_range();
  worksheet_freeze_panes(sheet.ws, cell->row, cell->col);
}

void add_dropdown(Sheet& sheet, const Dropdown& d) {
  auto r = parse_range(d.range);
  if (!r) throw Error("invalid dropdown range " + records::quoted(d.range));
  if (r->last_row >= LXW_ROW_MAX) out_of_range();
  if (d.options.empty()) throw Error("drop-down " + records::quoted(d.range) + " needs at least one option");
  // libxlsxwriter writes the options between quotes as they are: a quote
  // inside one must be doubled first.
  std::vector<std::string> options;
  std::string joined;
  for (const std::string& o : d.options) {
    std::string doubled;
    for (char c : o) doubled += c == '"' ? std::string("\"\"") : std::string(1, c);
    // Asks whether an option came before, not whether `joined` is empty: after an empty first
    // option the comma is still needed.
    if (!options.empty()) joined += ',';
    joined += doubled;
    options.push_back(std::move(doubled));
  }
  // libxlsxwriter only prints this; the model must be told.
  std::size_t length = utf8::length(joined);
  if (length > 255)
    throw Error("Validation list length '" + std::to_string(length) +
                "' including commas is greater than Excel's limit of 255 characters: " + joined);
  std::vector<char*> list;
  for (auto& o : options) list.push_back(o.data());
  list.push_back(nullptr);
  lxw_data_validation v{};
  v.validate = LXW_VALIDATION_TYPE_LIST;
  v.value_list = list.data();
  check(worksheet_data_validation_range(sheet.ws, r->first_row, r->first_col, r->last_row, r->last_col, &v));
}

// An unset or unknown type gives a column chart and no error.
std::uint8_t chart_type(const std::optional<std::string>& type) {
  static const std::pair<std::string_view, std::uint8_t> types[] = {
      {"area", LXW_CHART_AREA},
      {"bar", LXW_CHART_BAR},
      {"bar_stacked", LXW_CHART_BAR_STACKED},
      {"column", LXW_CHART_COLUMN},
      {"column_stacked", LXW_CHART_COLUMN_STACKED},
      {"doughnut", LXW_CHART_DOUGHNUT},
      {"line", LXW_CHART_LINE},
      {"pie", LXW_CHART_PIE},
      {"scatter", LXW_CHART_SCATTER_STRAIGHT_WITH_MARKERS},
  };
  for (const auto& [name, t] : types)
    if (type && *type == name) return t;
  return LXW_CHART_COLUMN;
}

// The range on a sheet of this workbook, spelled as the workbook spells it: a
// chart over a sheet that does not exist opens broken.
ChartRange workbook_range(const Sheet& sheet, std::string_view text, std::string_view own) {
  ChartRange r = chart_range(text, own);
  for (const auto& name : sheet.names)
    if (ascii_lower(name) == ascii_lower(r.sheet)) {
      // Takes over the workbook's spelling: with a sheet "Data", a range on "data" refers to
      // "Data".
      r.sheet = name;
      if (r.range.last_row >= LXW_ROW_MAX) out_of_range();
      return r;
    }
  throw Error("chart range " + records::quoted(text) + " names a sheet the workbook does not have");
}

void add_chart(Sheet& sheet, const Prepared& p, const ChartSpec& spec, std::size_t k) {
  // Refused before the chart is created, so no empty chart is added to the workbook. Errors number
  // charts from 1, while `k` starts at 0.
  if (spec.series.empty()) throw Error("chart " + std::to_string(k + 1) + " has no series");
  // libxlsxwriter crashes on a scatter chart without x values.
  if (chart_type(spec.type) == LXW_CHART_SCATTER_STRAIGHT_WITH_MARKERS && !spec.categories)
    throw Error("chart " + std::to_string(k + 1) + " is a scatter chart and needs categories for its x values");
  lxw_chart* chart = workbook_add_chart(sheet.wb, chart_type(spec.type));
  if (chart == nullptr) throw Error("the workbook writer could not make chart " + std::to_string(k + 1));
  for (const SeriesSpec& s : spec.series) {
    ChartRange values = workbook_range(sheet, s.values, p.name);
    // Created without formulas; the ranges are set from numbers below, which leaves quoting the
    // sheet name to the library.
    lxw_chart_series* series = chart_add_series(chart, nullptr, nullptr);
    if (series == nullptr) throw Error("the workbook writer refused a series of chart " + std::to_string(k + 1));
    const Range& v = values.range;
    chart_series_set_values(series, values.sheet.c_str(), v.first_row, v.first_col, v.last_row, v.last_col);
    if (spec.categories) {
      ChartRange cats = workbook_range(sheet, *spec.categories, p.name);
      const Range& c = cats.range;
      chart_series_set_categories(series, cats.sheet.c_str(), c.first_row, c.first_col, c.last_row, c.last_col);
    }
    if (s.name) {
      // A short name that reads as a cell names the series after that cell,
      // but only when the cell holds something: "Q1" or "FY2024" as a
      // legend name stays a name.
      auto cell = parse_cell(*s.name);
      if (cell && s.name->size() < 8 && cell->row < LXW_ROW_MAX &&
          p.has_content(Pos{cell->row, cell->col}))
        chart_series_set_name_range(series, p.name.c_str(), cell->row, cell->col);
      else
        chart_series_set_name(series, s.name->c_str());
    }
  }
  if (spec.title) chart_title_set_name(chart, spec.title->c_str());
  if (spec.x_title && chart->x_axis) chart_axis_set_name(chart->x_axis, spec.x_title->c_str());
  if (spec.y_title && chart->y_axis) chart_axis_set_name(chart->y_axis, spec.y_title->c_str());
  // By default charts stand one empty column right of the data, 16 rows apart: for three columns
  // from A1 the second chart lands at E17. The sums are 64 bits wide so that they cannot wrap
  // before the limit check.
  std::uint64_t row = std::uint64_t{p.start_row} + 16 * k;
  std::uint64_t col = std::uint64_t{p.start_col} + p.width + 1;
  if (spec.at) {
    auto at = parse_cell(*spec.at);
    if (!at) throw Error("invalid chart cell " + records::quoted(*spec.at));
    row = at->row;
    col = at->col;
  }
  if (row >= LXW_ROW_MAX || col >= LXW_COL_MAX) out_of_range();
  check(worksheet_insert_chart(sheet.ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), chart));
}

}  // namespace

// Equal styles share one format, made on first use and owned by the workbook. Unset and false both
// leave a property off, and a colour or alignment that is not recognised is passed over.
lxw_format* Formats::get(const Style& style) {
  auto [it, fresh] = made_.try_emplace(style, nullptr);
  if (!fresh) return it->second;
  lxw_format* f = workbook_add_format(wb_);
  if (f == nullptr) throw Error("the workbook writer could not make a cell format");
  if (style.format) format_set_num_format(f, number_format(*style.format).c_str());
  if (style.bold == true) format_set_bold(f);
  if (style.italic == true) format_set_italic(f);
  if (style.fill)
    if (auto c = rgb(*style.fill)) {
      format_set_pattern(f, LXW_PATTERN_SOLID);
      format_set_bg_color(f, *c);
    }
  if (style.color)
    if (auto c = rgb(*style.color)) format_set_font_color(f, *c);
  if (style.align == "left") format_set_align(f, LXW_ALIGN_LEFT);
  if (style.align == "center") format_set_align(f, LXW_ALIGN_CENTER);
  if (style.align == "right") format_set_align(f, LXW_ALIGN_RIGHT);
  if (style.border == true) format_set_border(f, LXW_BORDER_THIN);
  if (style.wrap == true) format_set_text_wrap(f);
  if (style.size) format_set_font_size(f, *style.size);
  it->second = f;
  return f;
}

ChartRange chart_range(std::string_view text, std::string_view sheet) {
  ChartRange r{std::string(sheet), {}};
  std::string_view range = text;
  // The last "!" divides sheet from range, because a sheet name may itself contain one. `'My
  // Data'!B2:B9` gives the sheet My Data and the range B2:B9; without a "!" the caller's sheet is
  // used.
  if (std::size_t bang = text.rfind('!'); bang != std::string_view::npos) {
    std::string_view name = text::trim(text.substr(0, bang));
    while (!name.empty() && name.front() == '\'') name.remove_prefix(1);
    while (!name.empty() && name.back() == '\'') name.remove_suffix(1);
    r.sheet = std::string(name);
    range = text.substr(bang + 1);
  }
  auto parsed = parse_range(range);
  if (!parsed) throw Error("invalid range " + records::quoted(text));
  r.range = *parsed;
  return r;
}

// Both ends are inclusive, so A1:B2 and B2:C3 overlap in B2, while A1:B2 and C1:D2 only touch and
// do not.
bool overlap(const Range& a, const Range& b) {
  return a.first_row <= b.last_row && b.first_row <= a.last_row && a.first_col <= b.last_col &&
         b.first_col <= a.last_col;
}

void add_merges(Sheet& sheet, const Prepared& p) {
  // Excel repairs a file whose merges overlap each other or a table, and
  // libxlsxwriter lets both through.
  std::vector<std::pair<Range, const std::string*>> done;
  std::optional<Range> table;
  // Must match the area add_header gives the table, including the extra row under a lone header.
  if (p.spec->table && p.header && p.width > 0)
    table = Range{p.start_row, p.start_col, std::max(p.start_row + p.rows - 1, p.start_row + 1),
                  static_cast<std::uint16_t>(p.start_col + p.width - 1)};
  for (const std::string& text : p.spec->merge) {
    auto r = parse_range(text);
    if (!r) throw Error("invalid merge range " + records::quoted(text));
    // The library refuses to merge a single cell. Such a range is passed over before the overlap
    // checks, so it never causes an error.
    if (r->first_row == r->last_row && r->first_col == r->last_col) continue;
    for (const auto& [other, other_text] : done)
      if (overlap(*r, other))
        throw Error("merge range " + records::quoted(text) + " overlaps " + records::quoted(*other_text));
    if (table && overlap(*r, *table))
      throw Error("merge range " + records::quoted(text) + " overlaps the sheet's table");
    done.emplace_back(*r, &text);
    if (r->last_row >= LXW_ROW_MAX) out_of_range();
    const std::optional<Style> s = p.style_at(Pos{r->first_row, r->first_col});
    // The merged area takes the style of its first cell. The text passed is empty: this call
    // supplies the format, not the content.
    lxw_format* f = s ? sheet.format(*s) : nullptr;
    check(worksheet_merge_range(sheet.ws, r->first_row, r->first_col, r->last_row, r->last_col, "", f));
  }
}

// A freeze cell from the request is applied after the header, which then sets no panes itself.
// Each chart gets its index for its default place and for error texts.
void add_features(Sheet& sheet, const Prepared& p) {
  set_widths(sheet, p);
  if (p.header && p.width > 0) add_header(sheet, p);
  if (p.spec->freeze) add_freeze(sheet, *p.spec->freeze);
  for (const Dropdown& d : p.spec->dropdowns) add_dropdown(sheet, d);
  for (std::size_t k = 0; k < p.spec->charts.size(); ++k) add_chart(sheet, p, p.spec->charts[k], k);
}

// Gives a summary such as: sheet "Data" (13 rows × 4 columns, 2 formulas, 1 chart). Formulas and
// charts are left out when there are none.
std::string sheet_line(const Sheet& sheet, const Prepared& p) {
  std::string line = "sheet \"" + p.name + "\" (" + std::to_string(p.rows) + " rows × " + std::to_string(p.width) +
                     " columns";
  if (sheet.formulas > 0) line += ", " + std::to_string(sheet.formulas) + " formulas";
  std::size_t charts = p.spec->charts.size();
  if (charts == 1) line += ", 1 chart";
  if (charts > 1) line += ", " + std::to_string(charts) + " charts";
  return line + ")";
}

}  // namespace halvane::office::xlsx
