#pragma once
// Picks the model for one request: the user's pinned model when it can serve
// the request, otherwise the best ranked eligible model after asking the
// classifiers what kind of task it is, with up to three fallbacks.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "router/classifier.hpp"
#include "router/table.hpp"
#include "types/chat.hpp"
#include "types/model.hpp"
#include "types/route.hpp"
#include "types/settings.hpp"

namespace halvane::router {

inline constexpr const char* no_model_error = "No enabled model can handle this request. Check Connections.";

class Router {
 public:
  using ClassifierList = std::vector<std::shared_ptr<const Classifier>>;

  Router() = default;
  explicit Router(ClassifierList classifiers);

  const ClassifierList& classifiers() const { return classifiers_; }
  // Each classifier's name, in list order.
  std::vector<std::string> classifier_names() const;

  // The decision for one request. Throws Error with the user-facing text
  // when a pinned model cannot serve it or no model can. The arguments are
  // only read, but must stay alive until the call completes: co_await it
  // directly.
  asio::awaitable<types::RouteDecision> route(const types::ChatRequest& request,
                                              const std::vector<types::ModelInfo>& models,
                                              const types::Settings& settings) const;
  // The same decision over a table built when the model list changed: the
  // per-model work is done, and only the best four are put in order.
  asio::awaitable<types::RouteDecision> route(const types::ChatRequest& request, const ModelTable& table,
                                              const types::Settings& settings) const;

  // Asks the classifiers in order and returns the first answer; a failing
  // classifier is logged and the next one asked.
  asio::awaitable<std::optional<types::Classification>> classify(std::string text) const;

  // The synchronous halves of route(), for callers that classify on their
  // own terms (or not at all) and for measuring the ranking by itself.
  struct Candidates {
    std::vector<const types::ModelInfo*> eligible;  // points into the model list
    std::optional<types::RouteDecision> pinned;     // set when the pin decided
  };
  // The pinned decision, or the eligible models to rank. Throws like route().
  static Candidates candidates(const types::ChatRequest& request, const std::vector<types::ModelInfo>& models,
                               const types::Settings& settings);
  // Ranks the (non-empty) eligible models and builds the decision; a
  // missing classification is explained as a missing or a failed classifier
  // depending on whether this router has any.
  types::RouteDecision decide(const std::vector<const types::ModelInfo*>& eligible,
                              std::optional<types::Classification> classification,
                              const types::Settings& settings) const;

  // The same over a table: rows of its model list.
  struct Rows {
    std::vector<std::uint32_t> eligible;
    std::optional<types::RouteDecision> pinned;
  };
  static Rows candidates(const types::ChatRequest& request, const ModelTable& table, const types::Settings& settings);
  types::RouteDecision decide(const ModelTable& table, const std::vector<std::uint32_t>& eligible,
                              std::optional<types::Classification> classification,
                              const types::Settings& settings) const;

 private:
  types::RouteDecision decision(const types::ModelInfo& best, std::vector<types::ModelRef> fallbacks,
                                std::optional<types::Classification> classification) const;
  static void log_routed(std::chrono::steady_clock::time_point start, const types::RouteDecision& d);

  ClassifierList classifiers_;
};

}  // namespace halvane::router
