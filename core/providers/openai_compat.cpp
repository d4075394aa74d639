#include "providers/openai_compat.hpp"

#include <algorithm>

#include "providers/call_id.hpp"
#include "providers/model_names.hpp"
#include "providers/openai_request.hpp"
#include "providers/http_provider.hpp"
#include "providers/openai_stream.hpp"
#include "providers/presets.hpp"
#include "util/error.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace halvane::providers {

namespace openai_compat {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// A dotted IPv4 address in 127.0.0.0/8.
bool loopback_v4(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    int value = 0;
    while (n < host.size() && host[n] >= '0' && host[n] <= '9' && n < 3) value = value * 10 + (host[n++] - '0');
    if (n == 0 || value > 255) return false;
    ++parts;
    host.remove_prefix(n);
    if (host.empty()) return parts == 4;
    if (host.front() != '.' || parts == 4) return false;
    host.remove_prefix(1);
  }
}

}  // namespace

types::Capabilities guess_caps(std::string_view name) {
  std::string n = halvane::text::ascii_lower(name);
  types::Capabilities caps;
  caps.vision = contains_any(n, {"vision", "gpt-4o", "gpt-4.1", "gpt-5", "grok-4", "grok-2-vision", "-vl", "llava",
                                 "gemma-3", "gemma4"});
  caps.tools = true;
  caps.thinking = contains_any(n, {"o3", "o4", "reason"});
  return caps;
}

types::Locality locality_of(std::string_view base_url) {
  std::string_view rest = base_url;
  if (auto at = rest.find("://"); at != std::string_view::npos) {
    rest.remove_prefix(at + 3);
    rest = rest.substr(0, rest.find("://"));
  }
  // Local only when the host itself is a loopback name: a text prefix would
  // let "localhost.example.com" or "localhost@remote" pass for this machine.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host_part = authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1)
                                                           : authority.substr(0, authority.find(':'));
  std::string host = halvane::text::ascii_lower(host_part);
  if (host == "localhost" || host == "[::1]" || loopback_v4(host)) return types::Locality::local;
  if (host.starts_with("api.")) return types::Locality::cloud;
  if (contains_any(rest, {openrouter_host, nous_portal_label})) return types::Locality::cloud;
  return types::Locality::remote;
}

std::vector<types::ModelInfo> model_entry(const nlohmann::json& data, const std::string& provider_id,
                                          types::Locality locality) {
  std::vector<types::ModelInfo> out;
  if (!data.is_array()) return out;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    const auto& name = id->get_ref<const std::string&>();
    types::ModelInfo info;
    info.model_ref = {provider_id, name};
    info.display_name = name;
    info.caps = guess_caps(name);
    info.locality = locality;
    info.params_b = params_from_name(name);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace openai_compat

OpenAiCompat::OpenAiCompat(std::string id, std::string label, std::string base_url,
                           std::optional<std::string> api_key, Limits limits,
                           std::shared_ptr<const runtime::HttpClient> http)
    : id_(std::move(id)),
      label_(std::move(label)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      limits_(limits),
      http_(http ? std::move(http) : std::make_shared<const runtime::HttpClient>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  if (api_key_ && api_key_->empty()) api_key_.reset();
}

runtime::HttpRequest OpenAiCompat::req(std::string method, std::string_view path) const {
  runtime::HttpRequest request;
  request.method = std::move(method);
  request.url = base_url_ + std::string(path);
  if (api_key_) return std::move(request).with_bearer(*api_key_);
  return request;
}

asio::awaitable<types::ProviderStatus> OpenAiCompat::health_impl() const {
  runtime::HttpRequest request = req("GET", "/models").with_timeout(limits_.health);
  static constexpr int key_rejected[] = {401, 403};
  co_return co_await probe(*http_, std::move(request), key_rejected);
}

asio::awaitable<std::vector<types::ModelInfo>> OpenAiCompat::models_impl() const {
  runtime::HttpRequest request = req("GET", "/models").with_timeout(limits_.models);
  nlohmann::json list = co_await get_json(*http_, std::move(request), limits_.error_body, max_model_list);
  if (!list.is_object()) co_return std::vector<types::ModelInfo>{};
  auto data = list.find("data");
  if (data == list.end()) co_return std::vector<types::ModelInfo>{};
  co_return openai_compat::model_entry(*data, id_, openai_compat::locality_of(base_url_));
}

asio::awaitable<void> OpenAiCompat::chat_impl(std::string model, types::ChatRequest request, EventSender events) const {
  std::string body = json::write(openai_compat::request_body(model, request));
  runtime::HttpRequest post = req("POST", "/chat/completions").with_json(std::move(body));
  // No limit on the head: a local server may load the model first.
  runtime::HttpResponse response = co_await open_stream(*http_, std::move(post), std::nullopt, limits_.error_body,
                                                        label_ + " chat " + model);
  sse::Lines lines(std::move(response), limits_.max_line, limits_.stream_idle);
  openai_compat::StreamReader reader;
  openai_compat::EventReader events_of(reader);
  if (!co_await pump(lines, events_of, events)) co_return;
  // A body that stops with neither the end marker nor a finish reason is a
  // cut-off reply: its text may end mid-sentence and its calls mid-argument.
  // (A connection cut mid-body fails the reading before this.)
  if (!reader.complete_at_end()) throw Error("the reply ended before its end marker \"data: [DONE]\"");

  for (auto& call : reader.calls()) {
    types::ChatEvent::ToolCall event;
    event.call.id = call.id.empty() ? new_call_id() : std::move(call.id);
    event.call.name = std::move(call.name);
    event.call.input = std::move(call.input);
    types::ChatEvent wrapped(std::move(event));
    if (!co_await deliver(events, std::move(wrapped))) co_return;
  }
  types::ChatEvent done(types::ChatEvent::Done{reader.input_tokens(), reader.output_tokens()});
  co_await deliver(events, std::move(done));  // nothing follows, so a gone receiver changes nothing
}

}  // namespace halvane::providers
