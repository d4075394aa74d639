#pragma once
// JSON answers of outside services, read with a nesting limit.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvane::web {

// Throws halvane::Error "error decoding response body" with the reason
// below it when the text is not JSON or nests deeper than 64 levels.
nlohmann::json parse_json_body(std::string_view body);

// A member that is a string, else "".
std::string text_member(const nlohmann::json& object, std::string_view key);
// A member that is an array, else an empty one.
const nlohmann::json& list_member(const nlohmann::json& object, std::string_view key);

}  // namespace halvane::web
