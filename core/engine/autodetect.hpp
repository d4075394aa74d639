#pragma once
// What this machine offers without any set-up: a local Ollama server and
// the coding-agent programs on the PATH.
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "providers/provider_config.hpp"

namespace halvane::providers {

inline constexpr const char* local_ollama_id = "ollama-local";
inline constexpr const char* local_ollama_label = "Ollama (this machine)";
inline constexpr const char* local_ollama_url = "http://127.0.0.1:11434";

struct AutodetectOptions {
  // Where the local Ollama server is looked for; tests point it at a fake.
  std::string ollama_url = local_ollama_url;
};

// The local Ollama connection when its health check says online (within
// the check's own 3-second limit), then one connection per coding agent
// found, in the agents' fixed order. Never fails.
asio::awaitable<std::vector<ProviderConfig>> autodetect(AutodetectOptions options = {});

}  // namespace halvane::providers
