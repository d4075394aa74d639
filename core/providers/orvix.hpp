#pragma once
// The provider of one model deployment on the Orvix cloud that the user has
// linked as a connection. A running deployment serves an OpenAI-compatible
// endpoint; until it has one, every operation is answered here.
#include <optional>
#include <string>
#include <vector>

#include "providers/openai_compat.hpp"
#include "providers/provider.hpp"

namespace halvane::providers {

namespace orvix {

inline constexpr const char* no_endpoint_health = "This deployment has no endpoint yet";
inline constexpr const char* no_endpoint_chat = "This Orvix deployment has no endpoint yet";

}  // namespace orvix

class Orvix final : public Provider {
 public:
  // With a base_url that is present and not empty, the endpoint is reached
  // through an OpenAI-compatible provider of the same id and label;
  // otherwise there is none and the key is dropped. Opens no connection.
  // `limits` are the endpoint's; tests shorten them.
  Orvix(std::string id, std::string label, std::optional<std::string> base_url,
        std::optional<std::string> api_key, OpenAiCompat::Limits limits);
  Orvix(std::string id, std::string label, std::optional<std::string> base_url,
        std::optional<std::string> api_key)
      : Orvix(std::move(id), std::move(label), std::move(base_url), std::move(api_key), OpenAiCompat::Limits{}) {}

  const std::string& id() const override { return id_; }
  types::ProviderKind kind() const override { return types::ProviderKind::orvix; }
  const std::string& label() const override { return label_; }

  bool has_endpoint() const { return inner_.has_value(); }

 private:
  asio::awaitable<types::ProviderStatus> health_impl() const override;
  // The endpoint's models, every one counted as remote whatever its address
  // looks like, so routing treats a deployment as another machine.
  asio::awaitable<std::vector<types::ModelInfo>> models_impl() const override;
  asio::awaitable<void> chat_impl(std::string model, types::ChatRequest request, EventSender events) const override;
  std::string id_;
  std::string label_;
  std::optional<OpenAiCompat> inner_;
};

}  // namespace halvane::providers
