#include "router/router.hpp"

#include <chrono>
#include <exception>
#include <span>
#include <utility>

#include <asio/this_coro.hpp>

#include "router/policy.hpp"
#include "router/reason.hpp"
#include "router/rules.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace halvane::router {

Router::Router(ClassifierList classifiers) : classifiers_(std::move(classifiers)) {}

std::vector<std::string> Router::classifier_names() const {
  std::vector<std::string> names;
  names.reserve(classifiers_.size());
  for (const auto& c : classifiers_) names.push_back(c->name());
  return names;
}

namespace {

types::RouteDecision pinned_decision(const types::ModelInfo& m) {
  types::RouteDecision d;
  d.chosen = m.model_ref;
  d.chosen_name = m.display_name;
  d.reason = "Pinned by you";
  d.pinned = true;
  return d;
}

// Why the pinned model cannot serve the request.
[[noreturn]] void refuse_pin(const types::ModelRef& pin, std::span<const types::ModelInfo> models,
                             const types::Settings& settings) {
  std::string text = pin.model;
  if (settings.disabled_providers.contains(pin.provider_id)) {
    text += " is pinned, but its connection is switched off in Connections";
  } else if (!settings.is_enabled(pin)) {
    text += " is pinned, but it is switched off in Connections";
  } else {
    bool routable = false;
    for (const auto& m : models)
      if (m.model_ref == pin) {
        routable = true;
        break;
      }
    text += routable ? " can't handle this request (needs vision or a longer context)"
                     : " is pinned, but it's offline or recently failed";
  }
  throw Error(std::move(text));
}

}  // namespace

Router::Candidates Router::candidates(const types::ChatRequest& request, const std::vector<types::ModelInfo>& models,
                                      const types::Settings& settings) {
  Candidates out;
  out.eligible = rules::eligible(request, models, settings);
  if (request.pinned) {
    for (const types::ModelInfo* m : out.eligible)
      if (m->model_ref == *request.pinned) {
        out.pinned = pinned_decision(*m);
        return out;
      }
    refuse_pin(*request.pinned, models, settings);
  }
  if (out.eligible.empty()) throw Error(no_model_error);
  return out;
}

Router::Rows Router::candidates(const types::ChatRequest& request, const ModelTable& table,
                                const types::Settings& settings) {
  Rows out;
  out.eligible = table.eligible(request, settings);
  if (request.pinned) {
    for (std::uint32_t row : out.eligible)
      if (table.models()[row].model_ref == *request.pinned) {
        out.pinned = pinned_decision(table.models()[row]);
        return out;
      }
    refuse_pin(*request.pinned, table.models(), settings);
  }
  if (out.eligible.empty()) throw Error(no_model_error);
  return out;
}

types::RouteDecision Router::decision(const types::ModelInfo& best, std::vector<types::ModelRef> fallbacks,
                                      std::optional<types::Classification> classification) const {
  types::RouteDecision d;
  d.chosen = best.model_ref;
  d.chosen_name = best.display_name;
  d.fallbacks = std::move(fallbacks);
  d.reason = classification ? classified_reason(*classification, best.display_name)
                            : unclassified_reason(!classifiers_.empty(), best.display_name);
  d.classification = std::move(classification);
  d.pinned = false;
  return d;
}

types::RouteDecision Router::decide(const std::vector<const types::ModelInfo*>& eligible,
                                    std::optional<types::Classification> classification,
                                    const types::Settings& settings) const {
  if (eligible.empty()) throw Error(no_model_error);
  const auto ranked = policy::rank(eligible, classification, settings);
  std::vector<types::ModelRef> fallbacks;
  for (std::size_t i = 1; i < ranked.size() && i <= 3; ++i) fallbacks.push_back(ranked[i]->model_ref);
  return decision(*ranked.front(), std::move(fallbacks), std::move(classification));
}

types::RouteDecision Router::decide(const ModelTable& table, const std::vector<std::uint32_t>& eligible,
                                    std::optional<types::Classification> classification,
                                    const types::Settings& settings) const {
  if (eligible.empty()) throw Error(no_model_error);
  const auto best = table.top(eligible, classification, settings, 4);
  std::vector<types::ModelRef> fallbacks;
  for (std::size_t i = 1; i < best.size(); ++i) fallbacks.push_back(table.models()[best[i]].model_ref);
  return decision(table.models()[best.front()], std::move(fallbacks), std::move(classification));
}

asio::awaitable<std::optional<types::Classification>> Router::classify(std::string text) const {
  for (const auto& classifier : classifiers_) {
    std::exception_ptr failure;
    try {
      // The awaitable is made in its own statement so that no temporary
      // lives inside the co_await expression (g++ 12 mishandles those).
      asio::awaitable<types::Classification> op = classifier->classify(text);
      types::Classification c = co_await std::move(op);
      co_return c;
    } catch (...) {
      failure = std::current_exception();
    }
    // A route that is being aborted stops here instead of trying the next
    // classifier.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    log::warning("classification failed: " + error_text(failure), {{"classifier", classifier->name()}});
  }
  co_return std::nullopt;
}

asio::awaitable<types::RouteDecision> Router::route(const types::ChatRequest& request,
                                                    const std::vector<types::ModelInfo>& models,
                                                    const types::Settings& settings) const {
  const auto start = std::chrono::steady_clock::now();
  Candidates c = candidates(request, models, settings);
  if (c.pinned) co_return std::move(*c.pinned);

  asio::awaitable<std::optional<types::Classification>> op = classify(request.last_user_text());
  std::optional<types::Classification> classification = co_await std::move(op);
  types::RouteDecision d = decide(c.eligible, std::move(classification), settings);
  log_routed(start, d);
  co_return d;
}

asio::awaitable<types::RouteDecision> Router::route(const types::ChatRequest& request, const ModelTable& table,
                                                    const types::Settings& settings) const {
  const auto start = std::chrono::steady_clock::now();
  Rows c = candidates(request, table, settings);
  if (c.pinned) co_return std::move(*c.pinned);

  asio::awaitable<std::optional<types::Classification>> op = classify(request.last_user_text());
  std::optional<types::Classification> classification = co_await std::move(op);
  types::RouteDecision d = decide(table, c.eligible, std::move(classification), settings);
  log_routed(start, d);
  co_return d;
}

void Router::log_routed(std::chrono::steady_clock::time_point start, const types::RouteDecision& d) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::debug("routed", {{"elapsed_ms", std::to_string(elapsed.count())}, {"reason", d.reason}});
}

}  // namespace halvane::router
