#pragma once
// What the spreadsheet and presentation request records share on top of the
// generic record reader (util/record.hpp): reading a tool's arguments under
// the writer's own context text, and the quoted form in which the writers'
// errors show a text from the request.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/record.hpp"

namespace halvane::office::records {

// Reads the arguments with `read` (a function of a record::Node). A reading
// failure becomes Error(context) with the reader's text as its cause, so
// it shows as "invalid spreadsheet: expected `sheets`: missing field `sheets`".
template <class F>
auto read_request(const nlohmann::json& args, std::string_view context, F&& read) {
  return with_context(context, [&] { return record::read_value(args, read); });
}

// The text in double quotes, with quotes, backslashes and control
// characters escaped by a backslash: "A1:", "line\nbreak".
std::string quoted(std::string_view text);

// The compact JSON text of a value, as a cell shows an array or an object.
std::string compact(const record::Node& node);

}  // namespace halvane::office::records
