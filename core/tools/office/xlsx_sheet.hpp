#pragma once
// Inside the spreadsheet writer: the prepared sheet, the cell formats made
// from styles, and the per-sheet features (merges, widths, the header table
// or filter, frozen panes, drop-downs and charts).
#include <xlsxwriter.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/office/cells.hpp"
#include "tools/office/xlsx_records.hpp"
#include "util/error.hpp"

namespace halvane::office::xlsx {

struct Pos {
  std::uint32_t row = 0;
  std::uint16_t col = 0;
  auto operator<=>(const Pos&) const = default;
};

// One sheet of the request, ready to write. Its cells stay in the
// request's rows and are read from there again as they are written.
struct Prepared {
  const SheetSpec* spec = nullptr;
  std::string name;  // final, repaired
  // Each distinct style once; cells name theirs by index.
  std::vector<Style> style_list;
  std::map<Style, std::uint32_t> style_ids;
  // The styles of the cells under format ranges. Any other cell's style
  // follows from its column, the header row and its own keys (base_style):
  // a column format over 100 000 rows is held once, not per cell.
  std::map<Pos, std::uint32_t> ranged;
  std::uint32_t start_row = 0;
  std::uint16_t start_col = 0;
  std::uint16_t width = 0;
  std::uint32_t rows = 0;
  bool header = false;
  // Per column, the widest estimated cell text (estimate_width).
  std::vector<std::size_t> widest;

  std::uint32_t intern(const Style& s) {
    auto [it, added] = style_ids.try_emplace(s, static_cast<std::uint32_t>(style_list.size()));
    if (added) style_list.push_back(s);
    return it->second;
  }
  // The request's cell at a position; nothing outside the rows.
  const nlohmann::json* cell_at(Pos pos) const;
  // The style of row i's cell j, without the format ranges.
  Style base_style(std::size_t i, std::size_t j, const nlohmann::json& cell) const;
  bool has_content(Pos pos) const;
  // A cell's style; nothing for a cell without one.
  std::optional<Style> style_at(Pos pos) const;
};

// Fails with libxlsxwriter's own text for an error code.
inline void check(lxw_error e) {
  if (e != LXW_NO_ERROR) throw Error(lxw_strerror(e));
}

// One libxlsxwriter format per distinct style.
class Formats {
 public:
  explicit Formats(lxw_workbook* wb) : wb_(wb) {}
  lxw_format* get(const Style& style);

 private:
  lxw_workbook* wb_;
  std::map<Style, lxw_format*> made_;
};

struct Sheet {
  lxw_workbook* wb;
  lxw_worksheet* ws;
  Formats& formats;
  const std::vector<std::string>& names;  // every sheet's final name
  std::size_t formulas = 0;
  std::vector<lxw_format*> by_id{};  // the format of each of the sheet's styles, once made
  lxw_format* format(const Style& s) { return formats.get(s); }
  lxw_format* format(const Prepared& p, std::uint32_t id) {
    if (by_id.size() < p.style_list.size()) by_id.resize(p.style_list.size(), nullptr);
    if (by_id[id] == nullptr) by_id[id] = formats.get(p.style_list[id]);
    return by_id[id];
  }
};

// A chart's data range: "B2:B9" on the chart's sheet, "'My Data'!B2:B9" on
// another. Errors: "invalid range " and the quoted text.
struct ChartRange {
  std::string sheet;
  Range range;
};
ChartRange chart_range(std::string_view text, std::string_view sheet);

// The characters a cell of the request takes in its column, estimated.
std::size_t estimate_width(const record::Node& cell, bool formatted);

void add_merges(Sheet& sheet, const Prepared& p);
// Widths, header table or filter and freeze, freeze cell, drop-downs, charts.
void add_features(Sheet& sheet, const Prepared& p);
// sheet "Budget" (13 rows × 4 columns, 12 formulas, 1 chart)
std::string sheet_line(const Sheet& sheet, const Prepared& p);

}  // namespace halvane::office::xlsx
