#pragma once
// The open_chunk tool a turn offers once its chat has chunks: the model reads
// a summarised chunk's messages again, as a transcript.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "tools/tool.hpp"

namespace halvane::engine {

class ChunkTool final : public tools::ToolRuntime {
 public:
  ChunkTool(Engine engine, std::string chat_id) : engine_(std::move(engine)), chat_id_(std::move(chat_id)) {}

  // {"name": "open_chunk", ...} with one integer argument "chunk".
  static tools::ToolSpec spec();
  // A whole number from 0 up, given as a JSON integer or as a decimal text
  // ("2", " +2 "); nothing for anything else.
  static std::optional<std::uint64_t> chunk_number(const nlohmann::json& args);

  std::vector<tools::ToolSpec> tools() override { return {spec()}; }
  // Answers every failure (a bad number, no such chunk, the store) as an
  // error result.
  asio::awaitable<tools::ToolResult> call(std::string name, nlohmann::json args) override;

 private:
  Engine engine_;
  std::string chat_id_;
};

}  // namespace halvane::engine
