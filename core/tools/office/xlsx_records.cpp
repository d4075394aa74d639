#include "tools/office/xlsx_records.hpp"

#include "tools/office/records.hpp"

namespace halvane::office::xlsx {
namespace {

using record::Field;
using record::Node;

std::optional<std::string> opt_text(const Node& n) { return record::optional(n, record::string); }
std::optional<bool> opt_bool(const Node& n) { return record::optional(n, record::boolean); }
std::optional<double> opt_number(const Node& n) { return record::optional(n, record::f64); }

// The nine style keys as fields of `s`.
std::vector<Field> style_fields(Style& s) {
  return {
      {"align", false, [&](const Node& n) { s.align = opt_text(n); }},
      {"bold", false, [&](const Node& n) { s.bold = opt_bool(n); }},
      {"border", false, [&](const Node& n) { s.border = opt_bool(n); }},
      {"color", false, [&](const Node& n) { s.color = opt_text(n); }},
      {"fill", false, [&](const Node& n) { s.fill = opt_text(n); }},
      {"format", false, [&](const Node& n) { s.format = opt_text(n); }},
      {"italic", false, [&](const Node& n) { s.italic = opt_bool(n); }},
      {"size", false, [&](const Node& n) { s.size = opt_number(n); }},
      {"wrap", false, [&](const Node& n) { s.wrap = opt_bool(n); }},
  };
}

// Style keys of an object, the others skipped.
Style read_style(const Node& object) {
  Style s;
  std::vector<Field> fields = style_fields(s);
  for (const record::Member& m : object.members)
    for (const Field& f : fields)
      if (f.name == m.key) f.read(m.value);
  return s;
}

ColumnSpec read_column(const Node& n) {
  ColumnSpec c;
  record::read_struct(n, "struct ColumnSpec",
                      {{"width", false, [&](const Node& v) { c.width = opt_number(v); }},
                       {"format", false, [&](const Node& v) { c.format = opt_text(v); }}});
  return c;
}

// "range" first, whatever the byte order; the style keys only after it.
RangeFormat read_range_format(const Node& n) {
  if (!n.is_object()) record::invalid_type(n, "struct RangeFormat");
  RangeFormat f;
  bool seen = false;
  for (const record::Member& m : n.members)
    if (m.key == "range") {
      f.range = record::string(m.value);
      seen = true;
    }
  if (!seen) record::missing_field("range", record::no_offset);
  f.style = read_style(n);
  return f;
}

Dropdown read_dropdown(const Node& n) {
  Dropdown d;
  record::read_struct(n, "struct Dropdown",
                      {{"range", true, [&](const Node& v) { d.range = record::string(v); }},
                       {"options", true, [&](const Node& v) { d.options = record::strings(v); }}});
  return d;
}

SeriesSpec read_series(const Node& n) {
  SeriesSpec s;
  record::read_struct(n, "struct SeriesSpec",
                      {{"name", false, [&](const Node& v) { s.name = opt_text(v); }},
                       {"values", false, [&](const Node& v) { s.values = record::string(v); }}});
  return s;
}

ChartSpec read_chart(const Node& n) {
  ChartSpec c;
  record::read_struct(n, "struct ChartSpec",
                      {{"type", false, [&](const Node& v) { c.type = opt_text(v); }},
                       {"title", false, [&](const Node& v) { c.title = opt_text(v); }},
                       {"categories", false, [&](const Node& v) { c.categories = opt_text(v); }},
                       {"series", false, [&](const Node& v) { c.series = record::list(v, read_series); }},
                       {"x_title", false, [&](const Node& v) { c.x_title = opt_text(v); }},
                       {"y_title", false, [&](const Node& v) { c.y_title = opt_text(v); }},
                       {"at", false, [&](const Node& v) { c.at = opt_text(v); }}});
  return c;
}

// The rows themselves are read from the caller's JSON (rows_value): here
// they are only checked to be rows.
void check_row(const Node& n) {
  if (!n.is_array()) record::invalid_type(n, "a sequence");
}

SheetSpec read_sheet(const Node& n) {
  SheetSpec s;
  record::read_struct(
      n, "struct SheetSpec",
      {{"name", false, [&](const Node& v) { s.name = opt_text(v); }},
       {"rows", false, [&](const Node& v) { record::list(v, [](const Node& row) { check_row(row); return 0; }); }},
       {"start", false, [&](const Node& v) { s.start = opt_text(v); }},
       {"header", false, [&](const Node& v) { s.header = record::boolean(v); }},
       {"table", false, [&](const Node& v) { s.table = record::boolean(v); }},
       {"columns", false, [&](const Node& v) { s.columns = record::list(v, read_column); }},
       {"formats", false, [&](const Node& v) { s.formats = record::list(v, read_range_format); }},
       {"merge", false, [&](const Node& v) { s.merge = record::strings(v); }},
       {"freeze", false, [&](const Node& v) { s.freeze = opt_text(v); }},
       {"dropdowns", false, [&](const Node& v) { s.dropdowns = record::list(v, read_dropdown); }},
       {"charts", false, [&](const Node& v) { s.charts = record::list(v, read_chart); }}});
  return s;
}

const Node* member(const Node& object, std::string_view key) {
  for (const record::Member& m : object.members)
    if (m.key == key) return &m.value;
  return nullptr;
}

// A value that is not a cell object: null, boolean, number, text or array.
Content plain(const Node& v) {
  Content c;
  switch (v.kind) {
    case Node::Kind::null: break;
    case Node::Kind::boolean: c.kind = Content::Kind::boolean; c.boolean = v.boolean; break;
    case Node::Kind::negative:
    case Node::Kind::unsigned_integer:
    case Node::Kind::floating: c.kind = Content::Kind::number; c.number = record::f64(v); break;
    case Node::Kind::string:
      c.kind = v.string.size() >= 2 && v.string[0] == '=' ? Content::Kind::formula : Content::Kind::text;
      c.text = v.string;
      break;
    case Node::Kind::array:
    case Node::Kind::object: c.kind = Content::Kind::text; c.text = records::compact(v); break;
  }
  return c;
}

// What the reader of a sheet sees in place of its rows: [] for an array of
// arrays (its rows are then taken from `rows` itself), else only what the
// reader refuses, so that its errors and their order stay those of the
// whole request.
// Whether a value holds something more than `levels` levels below itself.
bool deeper_than(const nlohmann::json& v, int levels) {
  if (!v.is_structured()) return false;
  if (levels == 0) return !v.empty();
  for (const nlohmann::json& item : v)
    if (deeper_than(item, levels - 1)) return true;
  return false;
}

// A cell lies five levels below the arguments (sheets, a sheet, its rows, a
// row): one nested past the record reader's limit fails as the whole
// request would have.
constexpr int max_cell_nesting = 128 - 5;

nlohmann::json rows_stand_in(const nlohmann::json& rows, const nlohmann::json*& taken) {
  if (!rows.is_array()) return rows;
  for (const nlohmann::json& row : rows) {
    if (!row.is_array()) return nlohmann::json::array({row});
    for (const nlohmann::json& cell : row)
      if (deeper_than(cell, max_cell_nesting)) return nlohmann::json::array({row});
  }
  taken = &rows;
  return nlohmann::json::array();
}

// The arguments without the sheets' rows, which are taken in place: each
// sheet's rows (the "rows" member, or the second element of a sheet given
// as an array) go to `taken`, one entry a sheet. Nothing when there are no
// sheets to take rows from; the arguments are then read as they are.
std::optional<nlohmann::json> without_rows(const nlohmann::json& args, std::vector<const nlohmann::json*>& taken) {
  if (!args.is_object()) return std::nullopt;
  auto sheets = args.find("sheets");
  if (sheets == args.end() || !sheets->is_array()) return std::nullopt;
  nlohmann::json out = nlohmann::json::object();
  for (auto it = args.begin(); it != args.end(); ++it)
    if (it.key() != "sheets") out[it.key()] = it.value();
  nlohmann::json& list = out["sheets"] = nlohmann::json::array();
  for (const nlohmann::json& sheet : *sheets) {
    const nlohmann::json*& rows = taken.emplace_back(nullptr);
    if (sheet.is_object()) {
      nlohmann::json& copy = list.emplace_back(nlohmann::json::object());
      for (auto it = sheet.begin(); it != sheet.end(); ++it)
        copy[it.key()] = it.key() == "rows" ? rows_stand_in(it.value(), rows) : it.value();
    } else if (sheet.is_array()) {
      nlohmann::json& copy = list.emplace_back(nlohmann::json::array());
      for (std::size_t i = 0; i < sheet.size(); ++i)
        copy.push_back(i == 1 ? rows_stand_in(sheet[i], rows) : sheet[i]);
    } else {
      list.push_back(sheet);
    }
  }
  return out;
}

}  // namespace

bool Style::empty() const { return *this == Style{}; }

Style Style::over(const Style& top) const {
  Style r = *this;
  if (top.format) r.format = top.format;
  if (top.bold) r.bold = top.bold;
  if (top.italic) r.italic = top.italic;
  if (top.fill) r.fill = top.fill;
  if (top.color) r.color = top.color;
  if (top.align) r.align = top.align;
  if (top.border) r.border = top.border;
  if (top.wrap) r.wrap = top.wrap;
  if (top.size) r.size = top.size;
  return r;
}

Spec read_spec(const nlohmann::json& args) {
  std::vector<const nlohmann::json*> taken;
  const std::optional<nlohmann::json> stripped = without_rows(args, taken);
  Spec spec = records::read_request(stripped ? *stripped : args, "invalid spreadsheet: expected `sheets`",
                                    [](const Node& n) {
                                      Spec spec;
                                      record::read_struct(n, "struct Spec",
                                                          {{"sheets", true, [&](const Node& v) {
                                                              spec.sheets = record::list(v, read_sheet);
                                                            }}},
                                                          false);
                                      return spec;
                                    });
  for (std::size_t i = 0; i < spec.sheets.size() && i < taken.size(); ++i) spec.sheets[i].rows = Rows(taken[i]);
  return spec;
}

std::optional<Style> read_cell_style(const Node& object) {
  try {
    return read_style(object);
  } catch (const record::Failure&) {
    return std::nullopt;
  }
}

Content read_content(const nlohmann::json& cell) {
  if (!cell.is_string()) return read_content(record::from_json(cell));
  Content c;
  const std::string& s = cell.get_ref<const std::string&>();
  c.kind = s.size() >= 2 && s[0] == '=' ? Content::Kind::formula : Content::Kind::text;
  c.text = s;
  return c;
}

Content read_content(const Node& cell) {
  if (!cell.is_object()) return plain(cell);
  const Node* value = member(cell, "value");
  if (const Node* f = member(cell, "formula"); f && f->is_string()) {
    Content c;
    c.kind = Content::Kind::formula;
    c.text = f->string.starts_with('=') ? f->string : "=" + f->string;
    return c;
  }
  if (const Node* l = member(cell, "link"); l && l->is_string()) {
    Content c;
    c.kind = Content::Kind::link;
    c.text = l->string;
    c.shown = !value ? l->string : value->is_string() ? value->string : records::compact(*value);
    return c;
  }
  if (!value) return {};
  return plain(*value);
}

}  // namespace halvane::office::xlsx
