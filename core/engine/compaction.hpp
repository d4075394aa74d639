#pragma once
// History compaction: when a chat's history passes the settings' budget, its
// older messages are cut into numbered chunks, each summarised by a model (or
// replaced by a plain extract), and only the messages after the newest chunk
// are sent in full. Chunks are only ever added.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "providers/provider.hpp"
#include "store/records.hpp"
#include "store/store.hpp"
#include "types/chat.hpp"
#include "types/settings.hpp"

namespace halvane::engine {

class Engine;

// The newest messages always sent in full, whatever their size.
inline constexpr std::size_t kept_newest = 4;
// Summaries started and not yet delivered.
inline constexpr std::size_t summaries_in_flight = 3;
inline constexpr float summary_temperature = 0.2f;
inline constexpr std::size_t summary_title_chars = 60;
inline constexpr std::string_view default_chunk_title = "Earlier messages";
extern const std::string_view summary_prompt;

// The sizes one threshold gives, in estimated tokens.
struct Budget {
  std::uint64_t threshold = 0;  // 0: compaction is off
  std::uint64_t keep = 0;       // the kept tail may grow up to this
  std::uint64_t target = 0;     // a chunk ends at the next user message past this
  std::uint64_t cap = 0;        // and before any message past this
};
Budget budget_for(std::uint32_t compress_after_tokens);

using Group = std::vector<const store::StoredMessage*>;

// Consecutive groups of `messages`, oldest first (see Budget).
std::vector<Group> group_for_chunks(std::span<const store::StoredMessage> messages, std::uint64_t target);

struct Summary {
  std::string title;
  std::string summary;
  bool operator==(const Summary&) const = default;
};

// The title of the group's first user message and one digest line per message.
Summary extract_summary(const Group& group);

// The text without its <think>…</think> blocks.
std::string strip_think(std::string_view text);

// A model's answer read as its title line and bullet points. Throws "empty
// summary" when no summary text is left.
Summary read_summary(std::string_view answer);

// The summarisation request of one transcript.
types::ChatRequest summary_request(const types::Settings& settings, std::string transcript);

// What compaction decides from the messages after the newest chunk.
struct Plan {
  std::size_t older = 0;  // messages[0, older) are to be chunked
  std::vector<Group> groups;
  bool compact() const { return !groups.empty(); }
};
Plan plan_compaction(std::span<const store::StoredMessage> messages, const std::vector<store::Chunk>& chunks,
                     const Budget& budget);

// The chat's chunks in order and the messages to send in full, oldest first.
struct Compacted {
  std::vector<store::Chunk> chunks;
  std::vector<store::StoredMessage> messages;
};

// What compaction asks of the store, each call under the engine's store
// lock; tests put one in that fails on a chosen call.
class ChunkRecords {
 public:
  virtual ~ChunkRecords() = default;
  virtual std::vector<store::Chunk> chunks(store::Store& store, const std::string& chat_id) {
    return store.chunks(chat_id);
  }
  virtual store::Chunk add_chunk(store::Store& store, const std::string& chat_id, const Group& group,
                                 const Summary& summary);
};

// Engine::compact with the store reached through `records`.
asio::awaitable<Compacted> compact_chat(Engine engine, std::shared_ptr<ChunkRecords> records, std::string chat_id,
                                        std::vector<store::StoredMessage> messages, types::Settings settings,
                                        providers::EventSender events);

}  // namespace halvane::engine
