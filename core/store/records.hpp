#pragma once
// The records in which the store hands chats, messages and chunks to its
// callers. The shell sends their JSON unchanged to the interface; nothing
// reads them back from JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/lazy.hpp"
#include "types/chat.hpp"
#include "types/route.hpp"
#include "types/settings.hpp"

namespace halvane::store {

// One line of the chat list.
struct ChatSummary {
  std::string id;
  std::string title;
  std::int64_t updated_at = 0;
  std::string agent_id;
  std::optional<std::string> preview;
  std::optional<types::Role> preview_role;
  std::optional<types::ApprovalMode> approval_mode;

  // All seven keys, always.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ChatSummary&) const = default;
};

// One stored message of a chat.
struct StoredMessage {
  std::int64_t id = 0;
  types::Role role = types::Role::user;
  std::string content;
  std::vector<std::string> images;
  std::optional<std::string> model;
  // Parsed when first read: most readers of a chat never look at it.
  Lazy<types::RouteDecision> route;
  std::vector<types::RunStep> steps;
  std::int64_t created_at = 0;

  // "steps" is left out when there are none.
  nlohmann::ordered_json to_json() const;
  bool operator==(const StoredMessage&) const = default;
};

// The summary of a run of consecutive older messages of one chat.
struct Chunk {
  std::uint32_t seq = 0;
  std::int64_t first_msg = 0;
  std::int64_t last_msg = 0;
  std::uint32_t messages = 0;
  std::string title;
  std::string summary;
  std::int64_t created_at = 0;

  nlohmann::ordered_json to_json() const;
  bool operator==(const Chunk&) const = default;
};

}  // namespace halvane::store
