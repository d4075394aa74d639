#include "tools/web/json_body.hpp"

#include "util/error.hpp"
#include "util/json_text.hpp"

namespace halvane::web {
namespace {

constexpr std::size_t max_depth = 64;

[[noreturn]] void fail(const std::string& reason) {
  try {
    throw Error(reason);
  } catch (...) {
    rethrow_with_context("error decoding response body");
  }
}

}  // namespace

nlohmann::json parse_json_body(std::string_view body) {
  // Counted before parsing, so a hostile answer cannot make the parser's tree
  // arbitrarily deep.
  if (halvane::json::nesting_beyond(body, max_depth)) {
    fail("nested deeper than " + std::to_string(max_depth) + " levels");
  }
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, ...": the
    // bracketed code means nothing to a reader.
    std::string what = e.what();
    if (auto close = what.find("] "); what.starts_with("[") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    fail(what);
  }
}

std::string text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const nlohmann::json& list_member(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::array();
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return empty;
  return *it;
}

}  // namespace halvane::web
