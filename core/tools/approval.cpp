#include "tools/approval.hpp"

#include <array>

#include "util/record.hpp"

namespace halvane::tools {

namespace {

constexpr std::array<std::string_view, 7> read_only{
    "read_file", "web_fetch", "list_files", "web_search", "open_chunk", "search_files", "list_routines"};
constexpr std::array<std::string_view, 6> changes{
    "edit_file", "write_file", "create_routine", "create_document", "create_spreadsheet", "create_presentation"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

}  // namespace

std::uint8_t risk(std::string_view tool_name) {
  if (among(read_only, tool_name)) return 0;
  if (among(changes, tool_name)) return 1;
  return 2;
}

bool needs_approval(ApprovalMode mode, std::string_view tool_name) {
  switch (mode) {
    case ApprovalMode::ask_all:
      return tool_name != "open_chunk";
    case ApprovalMode::ask_changes:
      return risk(tool_name) >= 1;
    case ApprovalMode::ask_critical:
      return risk(tool_name) == 2;
    case ApprovalMode::auto_:
      return false;
  }
  return true;
}

nlohmann::json approval_json(std::optional<ApprovalMode> mode) {
  if (!mode) return nullptr;
  return std::string(record::enum_name(*mode));
}

ApprovalMode read_approval(const nlohmann::json& value) {
  return record::read_value(value, &types::read_approval_mode);
}

std::optional<ApprovalMode> read_optional_approval(const nlohmann::json& value) {
  return record::read_value(value, [](const record::Node& n) { return record::optional(n, types::read_approval_mode); });
}

ApprovalMode parse_approval(std::string_view json_text) {
  return record::read_text(json_text, &types::read_approval_mode);
}

ApprovalMode approval_from_column(std::string_view text) {
  if (auto mode = record::parse_enum<ApprovalMode>(text)) return *mode;
  try {
    record::unknown_variant(text, record::EnumNames<ApprovalMode>::names, record::no_offset);
  } catch (const record::Failure& f) {
    throw Error(f.what());
  }
}

}  // namespace halvane::tools
