/*
 * Describes three document-making tools to the model and runs them. Small helpers put together
 * JSON Schema pieces, from which each spec function builds a tool's name, description and argument
 * schema. A request enters through call, which moves the work off the event loop, and goes on to
 * run, which picks the file type from the tool name, settles the path, lets the matching builder
 * write the file and turns the outcome into a ToolResult. The arguments reach the builder whole,
 * so a key added to a schema has an effect only if the builder reads it.
 */
#include "tools/office/office_tools.hpp"

#include "runtime/runtime.hpp"
#include "tools/office/docx.hpp"
#include "tools/office/pptx.hpp"
#include "tools/office/xlsx.hpp"
#include "util/error.hpp"

namespace halvane::office {
namespace {

using nlohmann::json;
using tools::ToolResult;
using tools::ToolSpec;

json str(std::string_view description = {}) {
  // nlohmann::json takes a list of pairs that each begin with a string as an object, so this is
  // {"type": "string"} and not a nested array.
  json o{{"type", "string"}};
  if (!description.empty()) o["description"] = description;
  return o;
}
json boolean(std::string_view description = {}) {
  json o{{"type", "boolean"}};
  if (!description.empty()) o["description"] = description;
  return o;
}
json number(std::string_view description) { return {{"type", "number"}, {"description", description}}; }
json choice(std::vector<std::string> values) { return {{"type", "string"}, {"enum", values}}; }
json array_of(json items, std::string_view description = {}) {
  json o{{"type", "array"}, {"items", std::move(items)}};
  if (!description.empty()) o["description"] = description;
  return o;
}
// Without a required list every property is optional, and the key is left out rather than written
// as an empty list.
json object(json properties, std::vector<std::string> required = {}) {
  json o{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) o["required"] = required;
  return o;
}

ToolSpec spreadsheet_spec() {
  json style = {
      {"format", str("Number format: an Excel code like \"$#,##0.00\", \"0.0%\", \"yyyy-mm-dd\", or one of currency "
                     "(US$; pass e.g. \"£#,##0.00\" for others), percent, integer, decimal, date")},
      {"bold", boolean()},
      {"italic", boolean()},
      {"fill", str("Background colour, \"#RRGGBB\"")},
      {"color", str("Text colour, \"#RRGGBB\"")},
      {"align", choice({"left", "center", "right"})},
      {"border", boolean()},
      {"wrap", boolean()},
      {"size", number("Font size in points")},
  };
  // A range style takes the same keys as style plus "range", the one that is required: {"range":
  // "B2:D20", "bold": true} is complete.
  json format_item = style;
  format_item["range"] = str("e.g. \"B2:D20\" or \"A1\"");
  // No key is required at this level, so the schema lets a sheet leave out even its name and rows.
  // Nested objects do have required keys: a dropdown needs range and options, a chart its series,
  // a series its values.
  json sheet = object({
      {"name", str()},
      {"rows", array_of(json{{"type", "array"}}, "Rows of cells: string, number, boolean, null, formula string or cell object")},
      {"start", str("Top-left cell of `rows`, default \"A1\"")},
      {"header", boolean("First row is a header: bold, shaded, frozen and filterable")},
      {"table", boolean("Format the rows as an Excel table (needs a header row)")},
      {"columns", array_of(object({{"width", number("In characters")},
                                   {"format", str("Number format for the column's data cells")}}),
                           "Per column from the first column of `rows`")},
      {"formats", array_of(object(format_item, {"range"}), "Styles applied to ranges, in order")},
      {"merge", array_of(str(), "Ranges to merge, e.g. \"A1:D1\"; the top-left value is kept")},
      {"freeze", str("Freeze rows above and columns left of this cell, e.g. \"B2\"")},
      {"dropdowns", array_of(object({{"range", str()}, {"options", array_of(str())}}, {"range", "options"}))},
      {"charts",
       array_of(object(
           {{"type", choice({"column", "bar", "line", "pie", "doughnut", "area", "scatter", "column_stacked",
                             "bar_stacked"})},
            {"title", str()},
            {"categories", str("Range of labels, e.g. \"A2:A13\"")},
            {"series", array_of(object({{"name", str("Legend name, or a header cell like \"B1\"")},
                                        {"values", str("e.g. \"B2:B13\" or \"Data!B2:B13\"")}},
                                       {"values"}))},
            {"x_title", str()},
            {"y_title", str()},
            {"at", str("Cell for the chart's top-left corner")}},
           {"series"}))},
  });
  // The row schema says only that a row is an array, so this text explains the forms a cell can
  // take, such as a string starting with "=" or an object with value or formula.
  return {"create_spreadsheet",
          "Create an Excel workbook (.xlsx) with live formulas, number formats, styling, frozen headers, tables, "
          "dropdowns and charts. Rows are written from A1 (or `start`). A string starting with \"=\" is a formula, "
          "e.g. \"=SUM(B2:B9)\" or \"=IF(C2>0,C2/B2,0)\"; use real cell references so the sheet stays live when the "
          "user edits it. A cell can also be an object: {\"value\": 0.25, \"format\": \"percent\", \"bold\": true} or "
          "{\"formula\": \"=B2*C2\", \"format\": \"currency\"} or {\"value\": \"Docs\", \"link\": \"https://…\"}. "
          "Formulas are calculated when the file is opened.",
          object({{"path", str("e.g. \"budget.xlsx\"")}, {"sheets", array_of(sheet)}}, {"path", "sheets"})};
}

// The default for page_numbers is told in its description only; the schema carries no default key.
ToolSpec document_spec() {
  return {"create_document",
          "Create a Word document (.docx) from Markdown: # headings, paragraphs, **bold**, *italic*, `code`, "
          "[links](https://…), bullet and numbered lists (nested by indenting), > quotes, ``` code blocks and | pipe "
          "| tables |. A line with only --- starts a new page.",
          object({{"path", str("e.g. \"proposal.docx\"")},
                  {"title", str("Document title, shown at the top")},
                  {"subtitle", str()},
                  {"markdown", str()},
                  {"page_numbers", boolean("Page numbers in the footer (default true)")}},
                 {"path", "markdown"})};
}

ToolSpec presentation_spec() {
  // An empty items schema accepts anything, so a bullet can be a plain string or an object with
  // text and level.
  json any_items = array_of(json::object());
  // One flat slide object serves all seven layouts. Nothing is required and the schema does not
  // tie keys to a layout; the tool description says which belong together, such as quote with
  // subtitle for the attribution.
  json slide = object({
      {"layout", choice({"title", "section", "bullets", "two_column", "table", "quote", "image"})},
      {"title", str()},
      {"subtitle", str()},
      {"bullets", any_items},
      {"left", any_items},
      {"right", any_items},
      {"left_title", str()},
      {"right_title", str()},
      {"rows", array_of(json{{"type", "array"}})},
      {"quote", str()},
      {"image", str("Path of a .png or .jpg in the workspace")},
      {"notes", str("Speaker notes")},
  });
  return {"create_presentation",
          "Create a PowerPoint deck (.pptx), 16:9. Layouts: title (title + subtitle), section (a divider), bullets "
          "(title + bullets; indent a bullet with leading spaces or {\"text\",\"level\"}), two_column (left and right "
          "bullets, optional left_title/right_title), table (rows, first is the header), quote (quote + attribution "
          "in subtitle), image (a picture from the workspace plus optional bullets). Keep slides short: about 3–6 "
          "bullets of a few words.",
          object({{"path", str("e.g. \"pitch.pptx\"")},
                  {"theme", object({{"accent", str("\"#RRGGBB\", default #305AFF")},
                                    {"dark", boolean("Light text on a dark background")},
                                    {"font", str("Default Calibri")}})},
                  {"slides", array_of(slide)}},
                 {"path", "slides"})};
}

}  // namespace

std::shared_ptr<OfficeTools> OfficeTools::create(const std::filesystem::path& workspace) {
  return std::shared_ptr<OfficeTools>(new OfficeTools(tools::LocalTools::create(workspace, true, false)));
}

std::vector<ToolSpec> OfficeTools::tools() { return {spreadsheet_spec(), document_spec(), presentation_spec()}; }

// Writing a document is file work and can take a while for a large one: it
// runs on the blocking pool, never on the event loop.
asio::awaitable<ToolResult> OfficeTools::call(std::string name, nlohmann::json args) {
  // The lambda holds references to name and args. They are by-value parameters, so they live in
  // the coroutine frame and stay valid while the call is suspended; reference parameters could
  // dangle. The object itself must outlive the call, as the lambda also uses this.
  co_return co_await runtime::blocking([this, &name, &args] { return run(name, args); });
}

ToolResult OfficeTools::run(const std::string& name, const nlohmann::json& args) const {
  std::string_view ext;
  // An unknown name returns before any path is looked at. A new tool needs its name here and in
  // its spec, and a branch of its own below, where whatever is neither docx nor xlsx is built as
  // pptx.
  if (name == "create_document") ext = "docx";
  else if (name == "create_spreadsheet") ext = "xlsx";
  else if (name == "create_presentation") ext = "pptx";
  else return ToolResult::error("unknown tool " + name);
  try {
    std::filesystem::path path = target(args, ext, *local_);
    // Written beneath the workspace root, never by name: a folder swapped for
    // a link since the path was confined fails the write.
    const Destination out(local_->root_handle(), path);
    // Asked before the build, because after a successful one the file is there in either case and
    // done_text could not be told whether it was new.
    const bool existed = exists(out);
    std::string summary;
    if (ext == "docx") {
      summary = docx::build(args, out);
    } else if (ext == "xlsx") {
      summary = xlsx::build(args, out);
    } else {
      summary = pptx::build(args, out, pptx::workspace_images(*local_));
    }
    return ToolResult::ok(done_text(local_->rel(path), existed, summary));
  } catch (...) {
    // catch (...) names no exception, so current_exception picks up the active one, whatever its
    // type, and the caller gets an error result instead of a throw.
    return ToolResult::error(error_text(std::current_exception()));
  }
}

}  // namespace halvane::office
