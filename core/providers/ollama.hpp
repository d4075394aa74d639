#pragma once
// The provider of an Ollama server, local or on another machine: streamed
// chat over newline-delimited JSON, a health check and the model list with
// each model's capabilities, size, locality and load state.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/provider.hpp"
#include "providers/sse.hpp"
#include "runtime/http_client.hpp"

namespace halvane::providers {

class Ollama final : public Provider {
 public:
  // Time limits; tests shorten them. A chat's reply has none once it has
  // begun: it may stream as long as the server keeps writing, and the engine
  // aborts it when the turn ends. Every request of the model list is bounded, since routing
  // reads the list on every turn and one stalled server must not hold it up.
  struct Limits {
    std::chrono::milliseconds health = std::chrono::seconds(3);
    // Until a chat's response head arrives; the server loads the model
    // first, which can take minutes.
    std::chrono::milliseconds chat_head = std::chrono::minutes(10);
    // Between two lines of the reply: a server that stops sending must end
    // the step instead of holding the turn.
    std::chrono::milliseconds stream_idle = std::chrono::minutes(10);
    std::chrono::milliseconds tags = std::chrono::seconds(5);
    std::chrono::milliseconds ps = std::chrono::seconds(5);
    std::chrono::milliseconds show = std::chrono::seconds(5);
    // Detail requests in flight at once: a server with hundreds of models
    // would otherwise get hundreds of requests together.
    std::size_t show_parallel = 8;
    sse::CheckLimits error_body;
    std::size_t max_line = sse::LineBuffer::default_max_line;
  };

  // Every trailing "/" of base_url is dropped. Opens no connection.
  Ollama(std::string id, std::string label, std::string base_url, Limits limits,
         std::shared_ptr<const runtime::HttpClient> http = nullptr);
  Ollama(std::string id, std::string label, std::string base_url)
      : Ollama(std::move(id), std::move(label), std::move(base_url), Limits{}) {}

  const std::string& id() const override { return id_; }
  types::ProviderKind kind() const override { return types::ProviderKind::ollama; }
  const std::string& label() const override { return label_; }

  // The names of the models now in memory; empty when the server cannot say.
  asio::awaitable<std::vector<std::string>> loaded() const;
  // The answer of "/api/show" for one model, or none when it fails.
  asio::awaitable<std::optional<nlohmann::json>> show(std::string name) const;

  const std::string& base_url() const { return base_url_; }

 private:
  asio::awaitable<types::ProviderStatus> health_impl() const override;
  asio::awaitable<std::vector<types::ModelInfo>> models_impl() const override;
  asio::awaitable<void> chat_impl(std::string model, types::ChatRequest request, EventSender events) const override;
  std::string id_;
  std::string label_;
  std::string base_url_;
  Limits limits_;
  std::shared_ptr<const runtime::HttpClient> http_;
};

}  // namespace halvane::providers
