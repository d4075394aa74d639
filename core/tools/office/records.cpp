#include "tools/office/records.hpp"

#include "util/json_text.hpp"

namespace halvane::office::records {

std::string quoted(std::string_view text) {
  record::Node node;
  node.kind = record::Node::Kind::string;
  node.string = std::string(text);
  // The reader renders a found string as: string "…" (escaped alike).
  return record::unexpected(node).substr(std::string_view("string ").size());
}

std::string compact(const record::Node& node) { return json::write(record::to_json(node)); }

}  // namespace halvane::office::records
