#pragma once
// Whether a tool call needs the user's approval: the chat's approval mode
// together with the tool's fixed risk level.
//
//   risk 0  read-only: read_file, web_fetch, list_files, web_search,
//           open_chunk, search_files, list_routines
//   risk 1  changes files or routines: edit_file, write_file, create_routine,
//           create_document, create_spreadsheet, create_presentation
//   risk 2  everything else (run_command, every plugin tool, unknown names)
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "types/settings.hpp"

namespace halvane::tools {

// ask_all, ask_changes, ask_critical, auto_ ("auto"); its JSON texts and
// readers live with the settings record.
using ApprovalMode = types::ApprovalMode;

// Exact, case-sensitive lookup; any name not in the table is 2.
std::uint8_t risk(std::string_view tool_name);

// ask_all: every call but "open_chunk"; ask_changes: risk 1 and 2;
// ask_critical: risk 2; auto: never.
bool needs_approval(ApprovalMode mode, std::string_view tool_name);

// The mode's JSON text ("ask_all" ... "auto"); an absent mode is null.
nlohmann::json approval_json(std::optional<ApprovalMode> mode);
// Reads a mode from a parsed value (IPC arguments): one of the four texts, or
// an object whose only member has one of them as key and null as value.
// Other texts fail naming the value and the four accepted ones; other JSON
// types fail as a type mismatch.
ApprovalMode read_approval(const nlohmann::json& value);
// The same, with null read as no mode.
std::optional<ApprovalMode> read_optional_approval(const nlohmann::json& value);
// From JSON text (a settings member) or a stored column value.
ApprovalMode parse_approval(std::string_view json_text);
ApprovalMode approval_from_column(std::string_view text);

}  // namespace halvane::tools
