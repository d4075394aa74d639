#include "providers/orvix.hpp"

#include <utility>

#include "util/error.hpp"

namespace halvane::providers {

Orvix::Orvix(std::string id, std::string label, std::optional<std::string> base_url,
             std::optional<std::string> api_key, OpenAiCompat::Limits limits)
    : id_(std::move(id)), label_(std::move(label)) {
  if (base_url && !base_url->empty())
    inner_.emplace(id_, label_, std::move(*base_url), std::move(api_key), limits);
}

asio::awaitable<types::ProviderStatus> Orvix::health_impl() const {
  if (!inner_) co_return types::ProviderStatus::offline(std::string(orvix::no_endpoint_health));
  co_return co_await inner_->health();
}

asio::awaitable<std::vector<types::ModelInfo>> Orvix::models_impl() const {
  std::vector<types::ModelInfo> out;
  if (!inner_) co_return out;
  out = co_await inner_->models();
  for (auto& m : out) m.locality = types::Locality::remote;
  co_return out;
}

asio::awaitable<void> Orvix::chat_impl(std::string model, types::ChatRequest request, EventSender events) const {
  if (!inner_) {
    events.reset();  // nothing will be sent: let the receiver see the end now
    throw Error(orvix::no_endpoint_chat);
  }
  co_await inner_->chat(std::move(model), std::move(request), std::move(events));
}

}  // namespace halvane::providers
