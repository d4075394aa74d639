/*
 * Serves health checks, model lists and streamed chats over one HTTP API. Their requests all start
 * in req, which joins the base URL and path and adds the key and version headers. Health and model
 * calls wait for one answer, whereas a chat posts JSON and pumps the streamed lines through a
 * reader to the event sender. Done is sent last, and only after the reader has seen the end
 * marker.
 */
#include "providers/anthropic.hpp"

#include "providers/openai_stream.hpp"
#include "providers/http_provider.hpp"
#include "runtime/timeout.hpp"
#include "util/error.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace halvane::providers {

namespace {

// Lenient by design of its checks: a list of the wrong shape gives an empty result, and an entry
// without a string id is skipped.
std::vector<types::ModelInfo> model_infos(const nlohmann::json& list, const std::string& provider_id) {
  std::vector<types::ModelInfo> out;
  if (!list.is_object()) return out;
  auto data = list.find("data");
  if (data == list.end() || !data->is_array()) return out;
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    types::ModelInfo info;
    info.model_ref = {provider_id, id->get<std::string>()};
    auto name = entry.find("display_name");
    // Falls back to the model id, so model_ref has to be filled in first.
    info.display_name = name != entry.end() && name->is_string() ? name->get<std::string>() : info.model_ref.model;
    // These values are the same for each model and are not read from the reply.
    info.caps = {true, true, true, 200000};
    info.locality = types::Locality::cloud;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

// A null http gets a client of its own. Trailing slashes are stripped because the paths given to
// req begin with one: "/v1//" becomes "/v1".
Anthropic::Anthropic(std::string id, std::string label, std::string api_key, Limits limits, std::string base_url,
                     std::shared_ptr<const runtime::HttpClient> http)
    : id_(std::move(id)),
      label_(std::move(label)),
      api_key_(std::move(api_key)),
      limits_(limits),
      base_url_(std::move(base_url)),
      http_(http ? std::move(http) : std::make_shared<const runtime::HttpClient>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

runtime::HttpRequest Anthropic::req(std::string method, std::string_view path) const {
  runtime::HttpRequest request;
  request.method = std::move(method);
  request.url = base_url_ + std::string(path);
  return std::move(request)
      .with_header("x-api-key", api_key_)
      .with_header("anthropic-version", std::string(anthropic::api_version));
}

asio::awaitable<types::ProviderStatus> Anthropic::health_impl() const {
  runtime::HttpRequest request = req("GET", "/models").with_timeout(limits_.health);
  static constexpr int key_rejected[] = {401};
  co_return co_await probe(*http_, std::move(request), key_rejected);
}

asio::awaitable<std::vector<types::ModelInfo>> Anthropic::models_impl() const {
  runtime::HttpRequest request = req("GET", "/models?limit=100").with_timeout(limits_.models);
  nlohmann::json list = co_await get_json(*http_, std::move(request), limits_.error_body, max_model_list);
  co_return model_infos(list, id_);
}

// The model and request are taken by value so they survive suspension. The provider itself must
// outlive the call, as the body uses its members.
asio::awaitable<void> Anthropic::chat_impl(std::string model, types::ChatRequest request, EventSender events) const {
  std::string body = json::write(anthropic::request_body(model, request));
  // No overall timeout is set here; separate limits for the response head and for idle time are
  // passed along below.
  runtime::HttpRequest post = req("POST", "/messages").with_json(std::move(body));
  runtime::HttpResponse response =
      co_await open_stream(*http_, std::move(post), limits_.chat_head, limits_.error_body, "anthropic chat " + model);
  sse::Lines lines(std::move(response), limits_.max_line, limits_.stream_idle);
  anthropic::StreamReader reader;
  // A false result ends the chat quietly, with neither an error nor a Done event.
  if (!co_await pump(lines, reader, events)) co_return;
  // A body that stops without the end marker is a cut-off reply, not a
  // finished one: its text may end mid-sentence and a call mid-argument.
  if (!reader.finished()) throw Error("the reply ended before its end marker \"message_stop\"");
  types::ChatEvent done(types::ChatEvent::Done{reader.input_tokens(), reader.output_tokens()});
  co_await deliver(events, std::move(done));  // nothing follows, so a gone receiver changes nothing
}

}  // namespace halvane::providers
