#include "providers/ollama.hpp"

#include <algorithm>
#include <atomic>

#include "providers/ollama_wire.hpp"
#include "providers/openai_stream.hpp"
#include "runtime/task.hpp"
#include "providers/http_provider.hpp"
#include "runtime/timeout.hpp"
#include "util/error.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace halvane::providers {

namespace {

constexpr std::size_t max_answer = 64u << 20;

// The answer of one bounded request as JSON, or none on any failure.
asio::awaitable<std::optional<nlohmann::json>> fetch_json(std::shared_ptr<const runtime::HttpClient> http,
                                                          runtime::HttpRequest request, bool check_status,
                                                          sse::CheckLimits limits) {
  try {
    runtime::HttpResponse response = co_await http->send(std::move(request));
    if (check_status) response = co_await sse::check(std::move(response), limits);
    std::string body = utf8::repair(co_await response.read_all(max_answer));
    auto value = halvane::json::parse(body);
    if (value.is_discarded()) co_return std::nullopt;
    co_return std::optional<nlohmann::json>(std::move(value));
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

runtime::HttpRequest show_request(const std::string& base_url, const std::string& name,
                                  std::chrono::milliseconds limit) {
  nlohmann::json body = {{"model", name}};
  return runtime::HttpRequest::post(base_url + "/api/show").with_json(json::write(body)).with_timeout(limit);
}

// Shared by the detail workers, which may outlive an aborted listing by a
// moment: they hold nothing of its frame or of the provider.
struct ShowJobs {
  std::shared_ptr<const runtime::HttpClient> http;
  std::string base_url;
  std::chrono::milliseconds limit;
  sse::CheckLimits error_body;
  std::vector<std::string> names;
  std::vector<std::optional<nlohmann::json>> details;
  std::atomic<std::size_t> next{0};
};

asio::awaitable<void> show_worker(std::shared_ptr<ShowJobs> jobs) {
  while (true) {
    std::size_t i = jobs->next.fetch_add(1);
    if (i >= jobs->names.size()) co_return;
    runtime::HttpRequest request = show_request(jobs->base_url, jobs->names[i], jobs->limit);
    jobs->details[i] = co_await fetch_json(jobs->http, std::move(request), true, jobs->error_body);
  }
}

}  // namespace

Ollama::Ollama(std::string id, std::string label, std::string base_url, Limits limits,
               std::shared_ptr<const runtime::HttpClient> http)
    : id_(std::move(id)),
      label_(std::move(label)),
      base_url_(std::move(base_url)),
      limits_(limits),
      http_(http ? std::move(http) : std::make_shared<const runtime::HttpClient>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  if (limits_.show_parallel == 0) limits_.show_parallel = 1;
}

asio::awaitable<types::ProviderStatus> Ollama::health_impl() const {
  runtime::HttpRequest request = runtime::HttpRequest::get(base_url_ + "/api/version").with_timeout(limits_.health);
  // Ollama has no keys: every unsuccessful status is shown as it is.
  co_return co_await probe(*http_, std::move(request), std::span<const int>());
}

asio::awaitable<std::vector<std::string>> Ollama::loaded() const {
  runtime::HttpRequest request = runtime::HttpRequest::get(base_url_ + "/api/ps").with_timeout(limits_.ps);
  // Its status is not looked at: any answer that is not a list means none.
  std::optional<nlohmann::json> ps = co_await fetch_json(http_, std::move(request), false, limits_.error_body);
  co_return ps ? ollama::loaded_names(*ps) : std::vector<std::string>{};
}

asio::awaitable<std::optional<nlohmann::json>> Ollama::show(std::string name) const {
  runtime::HttpRequest request = show_request(base_url_, name, limits_.show);
  co_return co_await fetch_json(http_, std::move(request), true, limits_.error_body);
}

asio::awaitable<std::vector<types::ModelInfo>> Ollama::models_impl() const {
  runtime::HttpRequest request = runtime::HttpRequest::get(base_url_ + "/api/tags").with_timeout(limits_.tags);
  runtime::HttpResponse response = co_await http_->send(std::move(request));
  response = co_await sse::check(std::move(response), limits_.error_body);
  std::string body = utf8::repair(co_await response.read_all(max_answer));
  auto tags = halvane::json::parse(body);
  if (tags.is_discarded()) throw Error(openai_compat::json_error(body));

  std::vector<std::string> names_loaded = co_await loaded();

  auto jobs = std::make_shared<ShowJobs>();
  jobs->http = http_;
  jobs->base_url = base_url_;
  jobs->limit = limits_.show;
  jobs->error_body = limits_.error_body;
  jobs->names = ollama::listed_names(tags);
  jobs->details.resize(jobs->names.size());
  std::vector<asio::awaitable<void>> workers;
  std::size_t count = std::min(limits_.show_parallel, jobs->names.size());
  for (std::size_t i = 0; i < count; ++i) workers.push_back(show_worker(jobs));
  co_await runtime::join_all(std::move(workers));

  co_return ollama::model_list(tags, names_loaded, jobs->details, id_, ollama::local_server(base_url_));
}

asio::awaitable<void> Ollama::chat_impl(std::string model, types::ChatRequest request, EventSender events) const {
  std::string body = json::write(ollama::request_body(model, request));
  runtime::HttpRequest post = runtime::HttpRequest::post(base_url_ + "/api/chat").with_json(std::move(body));
  runtime::HttpResponse response =
      co_await open_stream(*http_, std::move(post), limits_.chat_head, limits_.error_body, "ollama chat " + model);
  sse::Lines lines(std::move(response), limits_.max_line, limits_.stream_idle);
  ollama::StreamReader reader;
  if (!co_await pump(lines, reader, events)) co_return;
  // Without the final line the reply was cut off: what arrived may end
  // mid-sentence, and storing it as a finished answer would hide that.
  if (!reader.finished()) throw Error("the reply ended before its final line (\"done\": true)");
}

}  // namespace halvane::providers
