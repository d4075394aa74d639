#pragma once
// The provider of every service that speaks the OpenAI chat-completions
// protocol: hosted services, local servers and any endpoint the user enters.
#include <chrono>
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

namespace openai_compat {

// Capabilities guessed from a model's name: tools always, vision and
// thinking by name fragments, no context length.
types::Capabilities guess_caps(std::string_view name);

// Where the models of an endpoint run, judged from its base URL: local for a
// loopback host, cloud for hosted services, remote otherwise.
types::Locality locality_of(std::string_view base_url);

// One ModelInfo per entry of a model list's "data" whose "id" is a text, in
// order; other entries are skipped.
std::vector<types::ModelInfo> model_entry(const nlohmann::json& data, const std::string& provider_id,
                                          types::Locality locality);

}  // namespace openai_compat

class OpenAiCompat final : public Provider {
 public:
  // Time limits; tests shorten them.
  struct Limits {
    std::chrono::milliseconds health = std::chrono::seconds(5);
    std::chrono::milliseconds models = std::chrono::seconds(10);
    // Between two pieces of a chat's reply once its head is in: a server
    // that stops sending must end the step (so the fallback runs) instead of
    // holding the turn. Generous, since a local server may load the model
    // or read a long prompt before its first token.
    std::chrono::milliseconds stream_idle = std::chrono::minutes(10);
    sse::CheckLimits error_body;
    std::size_t max_line = sse::LineBuffer::default_max_line;
  };

  // Every trailing "/" of base_url is dropped and an empty key counts as
  // none. Opens no connection.
  OpenAiCompat(std::string id, std::string label, std::string base_url, std::optional<std::string> api_key,
               Limits limits, std::shared_ptr<const runtime::HttpClient> http = nullptr);
  OpenAiCompat(std::string id, std::string label, std::string base_url, std::optional<std::string> api_key)
      : OpenAiCompat(std::move(id), std::move(label), std::move(base_url), std::move(api_key), Limits{}) {}

  static std::shared_ptr<OpenAiCompat> create(std::string id, std::string label, std::string base_url,
                                              std::optional<std::string> api_key) {
    return std::make_shared<OpenAiCompat>(std::move(id), std::move(label), std::move(base_url),
                                          std::move(api_key));
  }

  const std::string& id() const override { return id_; }
  types::ProviderKind kind() const override { return types::ProviderKind::open_ai_compat; }
  const std::string& label() const override { return label_; }

  // A request to the base URL followed by `path`, with the key as bearer
  // authentication when there is one.
  runtime::HttpRequest req(std::string method, std::string_view path) const;

  const std::string& base_url() const { return base_url_; }

 private:
  asio::awaitable<types::ProviderStatus> health_impl() const override;
  asio::awaitable<std::vector<types::ModelInfo>> models_impl() const override;
  asio::awaitable<void> chat_impl(std::string model, types::ChatRequest request, EventSender events) const override;
  std::string id_;
  std::string label_;
  std::string base_url_;
  std::optional<std::string> api_key_;
  Limits limits_;
  std::shared_ptr<const runtime::HttpClient> http_;
};

}  // namespace halvane::providers
