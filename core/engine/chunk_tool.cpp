#include "engine/chunk_tool.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <string_view>

#include "engine/transcript.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halvane::engine {
namespace {

constexpr const char* kHint = "pass the chunk number, e.g. {\"chunk\": 2}";

std::optional<std::uint64_t> number_in(std::string_view text) {
  text = text::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

tools::ToolSpec ChunkTool::spec() {
  tools::ToolSpec spec;
  spec.name = "open_chunk";
  spec.description =
      "Read a compressed chunk of this conversation in full. Earlier messages are summarised in your instructions "
      "as numbered chunks; open one when you need its exact details.";
  spec.input_schema = {
      {"type", "object"},
      {"properties", {{"chunk", {{"type", "integer"}, {"description", "Chunk number"}}}}},
      {"required", nlohmann::json::array({"chunk"})},
  };
  return spec;
}

std::optional<std::uint64_t> ChunkTool::chunk_number(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("chunk");
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const std::int64_t n = it->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (it->is_string()) return number_in(it->get_ref<const std::string&>());
  return std::nullopt;
}

asio::awaitable<tools::ToolResult> ChunkTool::call(std::string name, nlohmann::json args) {
  if (name != "open_chunk") co_return tools::ToolResult::error("unknown tool " + name);
  const std::optional<std::uint64_t> number = chunk_number(args);
  if (!number) co_return tools::ToolResult::error(kHint);
  auto store = co_await engine_.inner().store.lock();
  try {
    const std::vector<store::Chunk> chunks = store->chunks(chat_id_);
    auto chunk = std::find_if(chunks.begin(), chunks.end(), [&](const store::Chunk& c) { return c.seq == *number; });
    if (chunk == chunks.end()) {
      co_return tools::ToolResult::error("there is no chunk " + std::to_string(*number) +
                                         "; chunks are numbered 1 to " + std::to_string(chunks.size()));
    }
    std::vector<store::StoredMessage> messages = store->messages(chat_id_);
    std::erase_if(messages, [&](const store::StoredMessage& m) {
      return m.id < chunk->first_msg || m.id > chunk->last_msg;
    });
    store.unlock();
    co_return tools::ToolResult::ok("Chunk " + std::to_string(chunk->seq) + " (" + chunk->title + "), " +
                                    std::to_string(messages.size()) + " messages in full:\n\n" +
                                    transcript(std::span<const store::StoredMessage>(messages)));
  } catch (const std::exception& e) {
    co_return tools::ToolResult::error(error_text(e));
  }
}

}  // namespace halvane::engine
