#pragma once
// The user's answers to tool calls that wait for approval, the table of
// questions still open, and the chunk tool the turn offers.
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/oneshot.hpp"
#include "types/chat.hpp"
#include "util/record.hpp"

namespace halvane::engine {

// "allow" runs the call, "always" runs it and never asks again for this tool
// with this agent, "deny" does not run it.
enum class Approval { allow, always, deny };

// Questions are filed under the turn's stream and the call id, so two turns
// never answer each other's calls.
struct ApprovalKey {
  std::string stream;
  std::string call_id;
  auto operator<=>(const ApprovalKey&) const = default;
};

struct PendingApproval {
  std::uint64_t serial = 0;  // tells a re-filed key from the one a waiter filed
  runtime::OneshotSender<Approval> answer;
};

struct PendingApprovals {
  std::uint64_t next_serial = 1;
  std::map<ApprovalKey, PendingApproval> entries;
};

// The refusal texts; both begin with "Not run", which marks a stored tool
// step as denied.
inline constexpr std::string_view not_run_prefix = "Not run";
std::string unattended_text(std::string_view tool_name);
std::string declined_text();
bool is_denial(const std::string& text, bool is_error);

// {"name": "open_chunk", ...}: lets the model read a summarised chunk in full.
types::ToolSpec open_chunk_spec();

}  // namespace halvane::engine

// The answer as the UI names it: "allow", "always" or "deny".
template <>
struct halvane::record::EnumNames<halvane::engine::Approval> {
  static constexpr std::array<std::string_view, 3> names{"allow", "always", "deny"};
};
