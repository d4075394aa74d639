#pragma once
// The create_spreadsheet request read into typed records: the workbook, its
// sheets, their cells and the style, column, format, drop-down and chart
// records. Reading decides types and defaults only; the writer (xlsx.hpp)
// gives the values their meaning and refuses those it cannot use.
#include <compare>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/record.hpp"

namespace halvane::office::xlsx {

// The visual settings of a cell or a range. An unset field leaves the
// property to the layer below; a set one, false included, replaces it.
struct Style {
  std::optional<std::string> format{};
  std::optional<bool> bold{};
  std::optional<bool> italic{};
  std::optional<std::string> fill{};
  std::optional<std::string> color{};
  std::optional<std::string> align{};
  std::optional<bool> border{};
  std::optional<bool> wrap{};
  std::optional<double> size{};

  bool empty() const;
  // Each field of `top` that is set replaces this style's.
  Style over(const Style& top) const;
  auto operator<=>(const Style&) const = default;
  bool operator==(const Style&) const = default;
};

struct ColumnSpec {
  std::optional<double> width;
  std::optional<std::string> format;
};

struct RangeFormat {
  std::string range;
  Style style;
};

struct Dropdown {
  std::string range;
  std::vector<std::string> options;
};

struct SeriesSpec {
  std::optional<std::string> name;
  std::string values;
};

struct ChartSpec {
  std::optional<std::string> type;
  std::optional<std::string> title;
  std::optional<std::string> categories;
  std::vector<SeriesSpec> series;
  std::optional<std::string> x_title;
  std::optional<std::string> y_title;
  std::optional<std::string> at;
};

// A sheet's rows as the request gives them, each an array of cell values
// read later: borrowed from the request's arguments, so that a large sheet's
// cells are held once, in the caller's JSON, and never as a tree of their own.
class Rows {
 public:
  Rows() = default;
  explicit Rows(const nlohmann::json* rows) : rows_(rows) {}
  std::size_t size() const { return rows_ == nullptr ? 0 : rows_->size(); }
  bool empty() const { return size() == 0; }
  // Row i, a JSON array.
  const nlohmann::json& operator[](std::size_t i) const { return (*rows_)[i]; }
  const nlohmann::json& front() const { return (*rows_)[0]; }

 private:
  const nlohmann::json* rows_ = nullptr;
};

struct SheetSpec {
  std::optional<std::string> name;
  Rows rows;
  std::optional<std::string> start;
  bool header = false;
  bool table = false;
  std::vector<ColumnSpec> columns;
  std::vector<RangeFormat> formats;
  std::vector<std::string> merge;
  std::optional<std::string> freeze;
  std::vector<Dropdown> dropdowns;
  std::vector<ChartSpec> charts;
};

struct Spec {
  std::vector<SheetSpec> sheets;
};

// Reads the arguments; the sheets' rows stay in `args`, which must outlive
// the Spec. Errors: "invalid spreadsheet: expected `sheets`" with the
// reader's text as its cause.
Spec read_spec(const nlohmann::json& args);
Spec read_spec(nlohmann::json&& args) = delete;

// The style keys of a cell object; nothing when any of them has the wrong
// type (the cell then has no style of its own, and no error is reported).
std::optional<Style> read_cell_style(const record::Node& object);

// A cell's content, by its JSON form.
struct Content {
  enum class Kind { none, number, text, boolean, formula, link };
  Kind kind = Kind::none;
  double number = 0;
  bool boolean = false;
  std::string text;     // text, formula (with its "="), link address
  std::string shown;    // a link's shown text
};
Content read_content(const record::Node& cell);
// The same for a cell of Rows.
Content read_content(const nlohmann::json& cell);

}  // namespace halvane::office::xlsx
