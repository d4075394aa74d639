#include "router/router.hpp"

#include <deque>
#include <mutex>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "testing/error_of.hpp"
#include "testing/router/test_models.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace halvane::router {
namespace {

using test::ModelSpec;
using types::Category;
using types::Role;

// Answers with a scripted list of classifications and failures, and keeps
// the texts it was asked about.
class ScriptedClassifier : public Classifier {
 public:
  using Answer = std::variant<types::Classification, std::string>;  // the string fails
  ScriptedClassifier(std::string name, std::vector<Answer> answers)
      : name_(std::move(name)), answers_(answers.begin(), answers.end()) {}

  std::string name() const override { return name_; }

  asio::awaitable<types::Classification> classify(std::string text) const override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(text);
      if (answers_.empty()) throw Error("no scripted answer left");
      answer = answers_.front();
      answers_.pop_front();
    }
    if (auto* failure = std::get_if<std::string>(&answer)) {
      try {
        throw Error("model run failed");
      } catch (...) {
        rethrow_with_context(*failure);
      }
    }
    co_return std::get<types::Classification>(answer);
  }

  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::string name_;
  mutable std::mutex mutex_;
  mutable std::deque<Answer> answers_;
  mutable std::vector<std::string> asked_;
};

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return result.get();
}

types::RouteDecision route(const Router& router, const types::ChatRequest& request,
                           const std::vector<types::ModelInfo>& models, const types::Settings& settings) {
  return run(router.route(request, models, settings));
}

std::string route_error(const Router& router, const types::ChatRequest& request,
                        const std::vector<types::ModelInfo>& models, const types::Settings& settings) {
  return halvane::testing::error_of([&] { route(router, request, models, settings); });
}

std::vector<std::string> keys(const std::vector<types::ModelRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.key());
  return out;
}

types::ModelRef ref(std::string provider, std::string model) {
  types::ModelRef r;
  r.provider_id = std::move(provider);
  r.model = std::move(model);
  return r;
}

// Three models whose order depends on the classification: moderate general
// work goes to the 70B reasoning model (nearest the target), hard general
// work to "plain", code to the coder.
std::vector<types::ModelInfo> mixed_models() {
  return {test::model(ModelSpec{.provider = "p", .id = "plain"}),
          test::model(ModelSpec{.provider = "p", .id = "qwen-coder"}),
          test::model(ModelSpec{.provider = "p", .id = "deepseek-r1", .params_b = 70.0f})};
}

types::Settings no_local_preference() {
  types::Settings s;
  s.prefer_local = false;
  return s;
}

TEST(Router, PinnedEligibleModelIsTakenAsIs) {
  auto classifier = std::make_shared<ScriptedClassifier>("fake", std::vector<ScriptedClassifier::Answer>{});
  Router router({classifier});
  auto models = mixed_models();
  auto request = test::request("write a sort function");
  request.pinned = ref("p", "deepseek-r1");
  log::Capture capture;

  const auto d = route(router, request, models, no_local_preference());
  EXPECT_EQ(d.chosen, ref("p", "deepseek-r1"));
  EXPECT_EQ(d.chosen_name, "Model deepseek-r1");
  EXPECT_TRUE(d.fallbacks.empty());
  EXPECT_FALSE(d.classification.has_value());
  EXPECT_EQ(d.reason, "Pinned by you");
  EXPECT_TRUE(d.pinned);
  EXPECT_TRUE(classifier->asked().empty());
  EXPECT_TRUE(capture.events().empty());
}

TEST(Router, PinnedModelThatCannotServe) {
  struct Case {
    const char* name;
    std::vector<std::string> disabled_providers;
    std::vector<std::string> disabled_models;
    bool with_image;
    types::ModelRef pin;
    const char* error;
  };
  const Case cases[] = {
      {"connection and model off", {"p"}, {"p/plain"}, false, ref("p", "plain"),
       "plain is pinned, but its connection is switched off in Connections"},
      {"model off", {}, {"p/plain"}, false, ref("p", "plain"), "plain is pinned, but it is switched off in Connections"},
      {"needs vision", {}, {}, true, ref("p", "blind"),
       "blind can't handle this request (needs vision or a longer context)"},
      {"context too short", {}, {}, false, ref("p", "tiny-context"),
       "tiny-context can't handle this request (needs vision or a longer context)"},
      {"not a chat model", {}, {}, false, ref("p", "text-embedding-3-small"),
       "text-embedding-3-small can't handle this request (needs vision or a longer context)"},
      {"not routable", {}, {}, false, ref("p", "gone"), "gone is pinned, but it's offline or recently failed"},
      {"same id on another connection", {}, {}, false, ref("q", "plain"),
       "plain is pinned, but it's offline or recently failed"},
      {"disabled connection not routable either", {"q"}, {}, false, ref("q", "gone"),
       "gone is pinned, but its connection is switched off in Connections"},
  };
  std::vector<types::ModelInfo> models = {
      test::model(ModelSpec{.provider = "p", .id = "plain"}),
      test::model(ModelSpec{.provider = "p", .id = "blind", .vision = false}),
      test::model(ModelSpec{.provider = "p", .id = "tiny-context", .context_len = 2100u}),
      test::model(ModelSpec{.provider = "p", .id = "text-embedding-3-small"}),
  };
  Router router;
  for (const auto& c : cases) {
    types::Settings s;
    for (const auto& p : c.disabled_providers) s.disabled_providers.insert(p);
    for (const auto& m : c.disabled_models) s.disabled_models.insert(m);
    types::ChatRequest request;
    request.messages.push_back(test::message(Role::user, std::string(400, 'x'), c.with_image
                                                                                  ? std::vector<std::string>{"aGk="}
                                                                                  : std::vector<std::string>{}));
    request.pinned = c.pin;
    EXPECT_EQ(route_error(router, request, models, s), c.error) << c.name;
  }
}

TEST(Router, PinnedModelWhileNothingIsEligible) {
  Router router;
  types::Settings s;
  s.disabled_providers.insert("p");
  auto request = test::request("hi");
  request.pinned = ref("p", "plain");
  EXPECT_EQ(route_error(router, request, mixed_models(), s),
            "plain is pinned, but its connection is switched off in Connections");
  request.pinned = ref("elsewhere", "plain");
  EXPECT_EQ(route_error(router, request, {}, types::Settings{}),
            "plain is pinned, but it's offline or recently failed");
}

TEST(Router, NoEligibleModel) {
  auto classifier = std::make_shared<ScriptedClassifier>("fake", std::vector<ScriptedClassifier::Answer>{});
  Router router({classifier});
  types::Settings s;
  s.disabled_providers.insert("p");
  EXPECT_EQ(route_error(router, test::request("hi"), mixed_models(), s),
            "No enabled model can handle this request. Check Connections.");
  EXPECT_EQ(route_error(router, test::request("hi"), {}, types::Settings{}),
            "No enabled model can handle this request. Check Connections.");
  EXPECT_TRUE(classifier->asked().empty());
}

TEST(Router, WithoutClassifierRanksAsGeneralModerate) {
  Router router;
  EXPECT_TRUE(router.classifier_names().empty());
  log::Capture capture;
  const auto d = route(router, test::request("fix my code"), mixed_models(), no_local_preference());
  // plain 0.91, deepseek-r1 (quality 0.709) 0.9346, qwen-coder 0.71.
  EXPECT_EQ(d.chosen, ref("p", "deepseek-r1"));
  EXPECT_EQ(keys(d.fallbacks), (std::vector<std::string>{"p/plain", "p/qwen-coder"}));
  EXPECT_FALSE(d.classification.has_value());
  EXPECT_EQ(d.reason, "router model not installed \u2192 Model deepseek-r1");
  EXPECT_FALSE(d.pinned);

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::debug);
  EXPECT_EQ(events[0].message, "routed");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].first, "elapsed_ms");
  EXPECT_EQ(events[0].fields[1], (std::pair<std::string, std::string>{"reason", d.reason}));
}

TEST(Router, ClassificationDecidesTheRanking) {
  struct Case {
    types::Classification classification;
    const char* chosen;
    std::vector<std::string> fallbacks;
    const char* reason;
  };
  const Case cases[] = {
      {test::classification(Category::code, 0.87f, 1.6f), "qwen-coder", {"p/deepseek-r1", "p/plain"},
       "code (87%), moderate \u2192 Model qwen-coder"},
      {test::classification(Category::math_reasoning, 0.625f, 3.5f), "deepseek-r1", {"p/plain", "p/qwen-coder"},
       "math_reasoning (62%), expert \u2192 Model deepseek-r1"},
      {test::classification(Category::general, 0.5f, 3.0f), "plain", {"p/deepseek-r1", "p/qwen-coder"},
       "general (50%), hard \u2192 Model plain"},
  };
  for (const auto& c : cases) {
    auto classifier =
        std::make_shared<ScriptedClassifier>("fake", std::vector<ScriptedClassifier::Answer>{c.classification});
    Router router({classifier});
    types::ChatRequest request;
    request.messages.push_back(test::message(Role::user, "older question"));
    request.messages.push_back(test::message(Role::user, "latest question"));
    request.messages.push_back(test::message(Role::assistant, "an answer"));
    const auto d = route(router, request, mixed_models(), no_local_preference());
    EXPECT_EQ(d.chosen.model, c.chosen) << c.reason;
    EXPECT_EQ(keys(d.fallbacks), c.fallbacks) << c.reason;
    EXPECT_EQ(d.reason, c.reason);
    ASSERT_TRUE(d.classification.has_value());
    EXPECT_EQ(d.classification->category, c.classification.category);
    EXPECT_EQ(d.classification->backend, "fake");
    EXPECT_EQ(classifier->asked(), (std::vector<std::string>{"latest question"}));
  }
}

TEST(Router, FailingClassifierFallsThroughToTheNext) {
  auto broken = std::make_shared<ScriptedClassifier>(
      "broken", std::vector<ScriptedClassifier::Answer>{std::string("vorla session poisoned")});
  auto spare = std::make_shared<ScriptedClassifier>(
      "spare", std::vector<ScriptedClassifier::Answer>{test::classification(Category::code, 1.0f, 2.0f)});
  auto unused = std::make_shared<ScriptedClassifier>("unused", std::vector<ScriptedClassifier::Answer>{});
  Router router({broken, spare, unused});
  EXPECT_EQ(router.classifier_names(), (std::vector<std::string>{"broken", "spare", "unused"}));

  log::Capture capture;
  const auto d = route(router, test::request("code please"), mixed_models(), no_local_preference());
  EXPECT_EQ(d.reason, "code (100%), moderate \u2192 Model qwen-coder");
  EXPECT_TRUE(unused->asked().empty());

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::warning);
  EXPECT_EQ(events[0].message, "classification failed: vorla session poisoned: model run failed");
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"classifier", "broken"}}));
  EXPECT_EQ(events[1].message, "routed");
}

TEST(Router, EveryClassifierFailing) {
  auto first = std::make_shared<ScriptedClassifier>("first", std::vector<ScriptedClassifier::Answer>{std::string("a")});
  auto second =
      std::make_shared<ScriptedClassifier>("second", std::vector<ScriptedClassifier::Answer>{std::string("b")});
  Router router({first, second});
  log::Capture capture;
  const auto d = route(router, test::request("hi"), mixed_models(), no_local_preference());
  // Ranked as without a classifier, but the reason does not claim that none
  // is installed.
  EXPECT_EQ(d.chosen, ref("p", "deepseek-r1"));
  EXPECT_FALSE(d.classification.has_value());
  EXPECT_EQ(d.reason, "classification failed \u2192 Model deepseek-r1");
  EXPECT_EQ(capture.events().size(), 3u);
  EXPECT_TRUE(capture.has(log::Level::warning, "classification failed: a: model run failed"));
  EXPECT_TRUE(capture.has(log::Level::warning, "classification failed: b: model run failed"));
}

TEST(Router, FallbacksAreTheNextThreeAtMost) {
  Router router;
  const std::vector<std::string> ids = {"m1", "m2", "m3", "m4", "m5", "m6"};
  const std::size_t expected[] = {0, 0, 1, 2, 3, 3, 3};
  for (std::size_t n = 1; n <= ids.size(); ++n) {
    std::vector<types::ModelInfo> models;
    // Growing parameter counts rank the later models first.
    for (std::size_t i = 0; i < n; ++i)
      models.push_back(test::model(ModelSpec{.provider = "p", .id = ids[i], .params_b = 1.0f + 2.0f * i}));
    const auto d = route(router, test::request("hi"), models, no_local_preference());
    ASSERT_EQ(d.fallbacks.size(), expected[n]) << n;
    for (std::size_t k = 0; k < d.fallbacks.size(); ++k) EXPECT_EQ(d.fallbacks[k].model, ids[n - 2 - k]) << n;
  }
}

TEST(Router, PreferenceForTheCategory) {
  auto classifier = std::make_shared<ScriptedClassifier>(
      "fake", std::vector<ScriptedClassifier::Answer>{test::classification(Category::code, 0.9f, 2.0f)});
  Router router({classifier});
  auto s = no_local_preference();
  s.category_preferences[Category::code] = {"p/missing", "p/plain"};
  const auto d = route(router, test::request("code"), mixed_models(), s);
  EXPECT_EQ(d.chosen, ref("p", "plain"));
  EXPECT_EQ(keys(d.fallbacks), (std::vector<std::string>{"p/qwen-coder", "p/deepseek-r1"}));
}

TEST(Router, SynchronousHalvesGiveTheSameDecision) {
  Router router;
  auto models = mixed_models();
  auto request = test::request("hi");
  const auto s = no_local_preference();
  auto c = Router::candidates(request, models, s);
  ASSERT_FALSE(c.pinned.has_value());
  const auto sync = router.decide(c.eligible, std::nullopt, s);
  const auto async = route(router, request, models, s);
  EXPECT_EQ(sync, async);
}

}  // namespace
}  // namespace halvane::router
