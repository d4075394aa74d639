#pragma once
// The spreadsheet writer: a create_spreadsheet request becomes an .xlsx
// workbook whose formulas carry the values the formula engine computed, and a
// summary that tells the model those values.
//
// The workbook is written by libxlsxwriter into a private temporary folder,
// its package is rewritten once (docProps/app.xml names this application;
// every other entry is copied raw) and the result replaces the target in one
// step (package.hpp's replace_file), never through a link at the target.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/office/package.hpp"

namespace halvane::office::xlsx {

// Writes the workbook over `target` (a path, or a path in a workspace
// written beneath its root) and returns the summary, such as
// "sheet \"Budget\" (13 rows × 4 columns, 12 formulas, 1 chart).".
// Errors: the texts of the request records (xlsx_records.hpp), the
// writer's own refusals ("invalid range \"A1:\"", "cell B7: formula =SUM(
// has an unclosed (", ...), libxlsxwriter's error texts, and those of
// replace_file. Nothing is written on failure.
std::string build(const nlohmann::json& args, const Destination& target);

// The package with docProps/app.xml naming Halvane as its application and
// the numbers of `exact` put back into the sheets; every other entry is
// copied raw, in order. `exact` maps a worksheet part name
// ("xl/worksheets/sheet1.xml") to cell names ("B7") and the shortest
// decimal text of their number, for the numbers libxlsxwriter wrote with
// fewer digits than they need.
using ExactNumbers = std::map<std::string, std::map<std::string, std::string, std::less<>>>;
std::string rewrite_package(std::string_view archive, const ExactNumbers& exact = {});

// The text of a future function call with the "_xlfn." prefix Excel needs in
// the file ("CONCAT(" becomes "_xlfn.CONCAT("); texts that already hold
// "_xlfn." are left alone. Quoted strings are not touched.
std::string add_future_prefixes(std::string_view formula);

}  // namespace halvane::office::xlsx
