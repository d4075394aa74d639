#pragma once
// The office writers offered to models as tools: create_spreadsheet,
// create_document and create_presentation. Every output path is confined to
// the agent's workspace through one LocalTools over it.
#include <filesystem>
#include <memory>

#include "tools/local_tools.hpp"
#include "tools/office/package.hpp"

namespace halvane::office {

class OfficeTools final : public tools::ToolRuntime {
 public:
  // Throws what LocalTools::create throws for the folder.
  static std::shared_ptr<OfficeTools> create(const std::filesystem::path& workspace);

  std::vector<tools::ToolSpec> tools() override;
  // Never throws: every failure is an error result.
  asio::awaitable<tools::ToolResult> call(std::string name, nlohmann::json args) override;

  // The same work, synchronously.
  tools::ToolResult run(const std::string& name, const nlohmann::json& args) const;

 private:
  explicit OfficeTools(std::shared_ptr<tools::LocalTools> local) : local_(std::move(local)) {}
  std::shared_ptr<tools::LocalTools> local_;
};

}  // namespace halvane::office
