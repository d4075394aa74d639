#pragma once
// The stored description of one connection, tagged "kind" in JSON. Keys are
// split off into the keyring before a configuration is stored.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "util/record.hpp"

namespace halvane::providers {

class Provider;

// The command-line coding agents, in their fixed order.
enum class CliKind { claude_code, codex, gemini, hermes, open_code };

// The program looked for on the PATH ("claude", "opencode", ...).
std::string_view cli_program(CliKind kind);
// The label a detected agent's connection gets ("Claude Code", ...).
std::string_view cli_default_label(CliKind kind);

struct ProviderConfig {
  struct Ollama {
    std::string id, label, base_url;
    bool operator==(const Ollama&) const = default;
  };
  struct OpenAiCompat {
    std::string id, label, base_url;
    std::optional<std::string> api_key;
    bool operator==(const OpenAiCompat&) const = default;
  };
  struct Anthropic {
    std::string id, label, api_key;
    bool operator==(const Anthropic&) const = default;
  };
  struct CliAgent {
    std::string id, label;
    CliKind agent = CliKind::claude_code;
    std::string binary;
    bool operator==(const CliAgent&) const = default;
  };
  struct Orvix {
    std::string id, label;
    std::optional<std::string> deployment_id, base_url, api_key;
    bool operator==(const Orvix&) const = default;
  };
  using Variant = std::variant<Ollama, OpenAiCompat, Anthropic, CliAgent, Orvix>;

  Variant value;

  ProviderConfig() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ProviderConfig(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: a variant converts implicitly

  const std::string& id() const;
  const std::string& label() const;
  // The tag value: "ollama", "open_ai_compat", "anthropic", "cli_agent", "orvix".
  std::string_view tag() const;

  // "kind" first, then every field in order; an absent key is null.
  nlohmann::ordered_json serialize() const;
  // Reads one configuration; "kind" may stand anywhere, unknown keys are
  // ignored. Fails with the record reader's texts.
  static ProviderConfig deserialize(const record::Node& node);
  static ProviderConfig from_text(std::string_view text);
  static ProviderConfig from_json(const nlohmann::json& value);

  ProviderConfig clone() const { return *this; }

  // The live provider of this connection, built beside the registry. Opens
  // no connection and runs nothing; fails only for an id that the keyring
  // reserves for another secret (see check_connection_id).
  std::shared_ptr<const Provider> build() const;

  // A copy without its key, and the key (none when absent or empty).
  // OpenAI-compatible and Orvix keys are left absent, the Anthropic key empty.
  std::pair<ProviderConfig, std::optional<std::string>> split_secret() const;
  // A copy with the key read from the keyring put back.
  ProviderConfig with_secret(std::optional<std::string> key) const;

  bool operator==(const ProviderConfig&) const = default;
};

}  // namespace halvane::providers

template <>
struct halvane::record::EnumNames<halvane::providers::CliKind> {
  static constexpr std::array<std::string_view, 5> names = {"claude_code", "codex", "gemini", "hermes",
                                                            "open_code"};
};
