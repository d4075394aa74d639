#pragma once
// The provider that runs a command-line coding agent (Claude Code, Codex CLI,
// Gemini CLI, Hermes Agent, opencode) as a child process: one program run
// per model step, in an empty private scratch folder, with the whole
// conversation as its prompt.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "providers/provider.hpp"
#include "providers/provider_config.hpp"

namespace halvane::providers {

namespace cli_agent {

// One "cli_agent" configuration per program found on the PATH, in the fixed
// order of the kinds; a program that is not found is left out.
std::vector<ProviderConfig> detect();

}  // namespace cli_agent

class CliAgent final : public Provider {
 public:
  struct Limits {
    // The opencode model listing runs the program; one that hangs must not
    // hold up everything that lists models.
    std::chrono::milliseconds models = std::chrono::seconds(30);
  };

  CliAgent(std::string id, std::string label, std::filesystem::path binary, CliKind kind, Limits limits);
  CliAgent(std::string id, std::string label, std::filesystem::path binary, CliKind kind)
      : CliAgent(std::move(id), std::move(label), std::move(binary), kind, Limits{}) {}

  const std::string& id() const override { return id_; }
  types::ProviderKind kind() const override { return types::ProviderKind::cli_agent; }
  const std::string& label() const override { return label_; }

  types::ModelInfo model_info(const std::string& model, const std::string& name, bool vision) const;

  const std::filesystem::path& binary() const { return binary_; }
  CliKind agent() const { return kind_; }

 private:
  // Online when the program is an executable regular file; starts nothing.
  asio::awaitable<types::ProviderStatus> health_impl() const override;
  asio::awaitable<std::vector<types::ModelInfo>> models_impl() const override;
  // Runs the program once. Cancelling the step, or the receiver going away,
  // kills the program with everything it started.
  asio::awaitable<void> chat_impl(std::string model, types::ChatRequest request, EventSender events) const override;
  asio::awaitable<std::vector<types::ModelInfo>> opencode_models() const;

  std::string id_;
  std::string label_;
  std::filesystem::path binary_;
  CliKind kind_;
  Limits limits_;
};

}  // namespace halvane::providers
