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

// The request's tree is read once and dropped (read_spec reads a tree of
// its own, not the caller's): its rows are moved out rather than copied, so
// a large sheet is held once.
std::vector<Node> read_row(const Node& n) {
  if (!n.is_array()) record::invalid_type(n, "a sequence");
  return std::move(const_cast<Node&>(n).items);
}

SheetSpec read_sheet(const Node& n) {
  SheetSpec s;
  record::read_struct(
      n, "struct SheetSpec",
      {{"name", false, [&](const Node& v) { s.name = opt_text(v); }},
       {"rows", false, [&](const Node& v) { s.rows = record::list(v, read_row); }},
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
  return records::read_request(args, "invalid spreadsheet: expected `sheets`", [](const Node& n) {
    Spec spec;
    record::read_struct(n, "struct Spec",
                        {{"sheets", true, [&](const Node& v) { spec.sheets = record::list(v, read_sheet); }}},
                        false);
    return spec;
  });
}

std::optional<Style> read_cell_style(const Node& object) {
  try {
    return read_style(object);
  } catch (const record::Failure&) {
    return std::nullopt;
  }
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
