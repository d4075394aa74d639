#include "providers/provider.hpp"

#include <algorithm>

#include "providers/http_provider.hpp"
#include "providers/openai_stream.hpp"
#include "runtime/timeout.hpp"
#include "util/error.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace halvane::providers {

asio::awaitable<bool> deliver(EventSender& events, types::ChatEvent event) {
  try {
    co_await events.send(std::move(event));
    co_return true;
  } catch (const runtime::ChannelClosed&) {
  }
  co_return false;
}

asio::awaitable<types::ProviderStatus> probe(const runtime::HttpClient& http, runtime::HttpRequest request,
                                             std::span<const int> key_rejected) {
  auto start = std::chrono::steady_clock::now();
  types::ProviderStatus status;
  try {
    runtime::HttpResponse response = co_await http.send(std::move(request));
    auto elapsed = std::chrono::steady_clock::now() - start;
    int code = response.status();
    response.cancel();  // the body plays no part
    if (code >= 200 && code <= 299) {
      status.online = true;
      status.latency_ms =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    } else if (std::find(key_rejected.begin(), key_rejected.end(), code) != key_rejected.end()) {
      status.error = "API key rejected";
    } else {
      status.error = "HTTP " + runtime::status_text(code);
    }
  } catch (const std::exception& e) {
    status = types::ProviderStatus::offline(e);
  }
  co_return status;
}

asio::awaitable<nlohmann::json> get_json(const runtime::HttpClient& http, runtime::HttpRequest request,
                                         sse::CheckLimits limits, std::size_t max_bytes) {
  runtime::HttpResponse response = co_await http.send(std::move(request));
  response = co_await sse::check(std::move(response), limits);
  std::string body = utf8::repair(co_await response.read_all(max_bytes));
  auto value = halvane::json::parse(body);
  if (value.is_discarded()) throw Error(openai_compat::json_error(body));
  co_return value;
}

asio::awaitable<runtime::HttpResponse> open_stream(const runtime::HttpClient& http, runtime::HttpRequest request,
                                                   std::optional<std::chrono::milliseconds> head_limit,
                                                   sse::CheckLimits limits, std::string context) {
  runtime::HttpResponse response;
  if (!head_limit) {
    response = co_await http.send(std::move(request));
  } else {
    try {
      response = co_await runtime::with_timeout(*head_limit, http.send(std::move(request)));
    } catch (const runtime::TimeoutError&) {
      rethrow_with_context("no answer to the chat request");
    }
  }
  if (!response.is_success()) {
    try {
      co_await sse::check(std::move(response), limits);
    } catch (...) {
      rethrow_with_context(std::move(context));
    }
  }
  co_return response;
}

}  // namespace halvane::providers
