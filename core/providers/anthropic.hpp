#pragma once
// The provider of the Anthropic Messages API: streamed chat over server-sent
// events, the account's model list, and a check that the key is accepted.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "providers/anthropic_wire.hpp"
#include "providers/provider.hpp"
#include "providers/sse.hpp"
#include "runtime/http_client.hpp"

namespace halvane::providers {

class Anthropic final : public Provider {
 public:
  // Time limits; tests shorten them. A chat's reply as a whole has none: it
  // lasts as long as the model writes, and the engine aborts it when the
  // turn ends.
  struct Limits {
    std::chrono::milliseconds health = std::chrono::seconds(5);
    // Until a chat's response head arrives: a server that takes the request
    // and never answers must not hold the turn up.
    std::chrono::milliseconds chat_head = std::chrono::minutes(2);
    // Between two pieces of the reply: the service sends pings while the
    // model thinks, so a silence this long is a stalled stream.
    std::chrono::milliseconds stream_idle = std::chrono::minutes(2);
    // The model list is read on every turn, so a server that accepts the
    // request and never answers must not hold routing up.
    std::chrono::milliseconds models = std::chrono::seconds(10);
    sse::CheckLimits error_body;
    std::size_t max_line = sse::LineBuffer::default_max_line;
  };

  // `base_url` is the service's address; only tests point it elsewhere. Every
  // trailing "/" is dropped.
  Anthropic(std::string id, std::string label, std::string api_key, Limits limits,
            std::string base_url = std::string(anthropic::default_base_url),
            std::shared_ptr<const runtime::HttpClient> http = nullptr);
  Anthropic(std::string id, std::string label, std::string api_key)
      : Anthropic(std::move(id), std::move(label), std::move(api_key), Limits{}) {}

  const std::string& id() const override { return id_; }
  types::ProviderKind kind() const override { return types::ProviderKind::anthropic; }
  const std::string& label() const override { return label_; }

  // A request to the base address followed by `path`, with the key and the
  // protocol version.
  runtime::HttpRequest req(std::string method, std::string_view path) const;

 private:
  asio::awaitable<types::ProviderStatus> health_impl() const override;
  asio::awaitable<std::vector<types::ModelInfo>> models_impl() const override;
  asio::awaitable<void> chat_impl(std::string model, types::ChatRequest request, EventSender events) const override;
  std::string id_;
  std::string label_;
  std::string api_key_;
  Limits limits_;
  std::string base_url_;
  std::shared_ptr<const runtime::HttpClient> http_;
};

}  // namespace halvane::providers
