/*
 * Checks the local Ollama server first and searches for agent programs afterwards, so the list it
 * returns starts with Ollama when that is online.
 */
#include "engine/autodetect.hpp"

#include <utility>

#include "providers/cli_agent.hpp"
#include "providers/ollama.hpp"
#include "runtime/runtime.hpp"

namespace halvane::providers {

asio::awaitable<std::vector<ProviderConfig>> autodetect(AutodetectOptions options) {
  std::vector<ProviderConfig> found;
  {
    const Ollama probe(local_ollama_id, local_ollama_label, options.ollama_url);
    types::ProviderStatus status = co_await probe.health();
    // An offline server adds nothing to the list, and the agent search below runs either way.
    if (status.online) found.emplace_back(ProviderConfig::Ollama{local_ollama_id, local_ollama_label, options.ollama_url});
  }
  // The PATH search touches the file system once per entry and program.
  auto detect = [] { return cli_agent::detect(); };
  std::vector<ProviderConfig> agents = co_await runtime::blocking(std::move(detect));
  for (auto& a : agents) found.push_back(std::move(a));
  co_return found;
}

}  // namespace halvane::providers
