// The router on the application's runtime: a classifier that does its work
// on the blocking pool, and a route aborted while it waits for a classifier.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "router/router.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "testing/router/test_models.hpp"
#include "util/log.hpp"

namespace halvane::router {
namespace {

// Classifies on the blocking pool, the way the ONNX classifier does, and
// notes which thread did the work.
class PoolClassifier : public Classifier {
 public:
  std::string name() const override { return "pool"; }
  asio::awaitable<types::Classification> classify(std::string text) const override {
    const auto awaiting = std::this_thread::get_id();
    // Built in its own statement: g++ 12 mishandles temporaries with
    // non-trivial members inside a co_await expression.
    auto job = [text] {
      auto c = test::classification(types::Category::code, 0.5f, 1.0f);
      c.backend = text;
      return std::pair{c, std::this_thread::get_id()};
    };
    auto c = co_await runtime::blocking(std::move(job));
    worked_elsewhere = c.second != awaiting;
    co_return c.first;
  }
  mutable std::atomic<bool> worked_elsewhere{false};
};

// Signals that it was asked, then waits far longer than any test runs.
class StallingClassifier : public Classifier {
 public:
  std::string name() const override { return "stalling"; }
  asio::awaitable<types::Classification> classify(std::string) const override {
    started.set_value();
    co_await runtime::sleep(std::chrono::hours(1));
    co_return test::classification(types::Category::general, 1, 2);
  }
  mutable std::promise<void> started;
};

class CountingClassifier : public Classifier {
 public:
  std::string name() const override { return "counting"; }
  asio::awaitable<types::Classification> classify(std::string) const override {
    ++asked;
    co_return test::classification(types::Category::general, 1, 2);
  }
  mutable std::atomic<int> asked{0};
};

std::vector<types::ModelInfo> two_models() {
  return {test::model("p", "plain"), test::model("p", "qwen-coder")};
}

TEST(RouterOnRuntime, ClassifierWorksOnTheBlockingPool) {
  runtime::Runtime rt;
  auto classifier = std::make_shared<PoolClassifier>();
  const Router router({classifier});
  const auto models = two_models();
  const auto request = test::request("sort a list");
  const types::Settings settings;
  const auto d = rt.block_on([&]() -> asio::awaitable<types::RouteDecision> {
    co_return co_await router.route(request, models, settings);
  });
  ASSERT_TRUE(d.classification.has_value());
  EXPECT_EQ(d.classification->backend, "sort a list");
  EXPECT_EQ(d.chosen.model, "qwen-coder");
  EXPECT_TRUE(classifier->worked_elsewhere);
}

TEST(RouterOnRuntime, AbortedRouteStopsAtTheClassifier) {
  runtime::Runtime rt;
  auto stalling = std::make_shared<StallingClassifier>();
  auto next = std::make_shared<CountingClassifier>();
  const Router router({stalling, next});
  const auto models = two_models();
  const auto request = test::request("hello");
  const types::Settings settings;
  log::Capture capture;

  auto task = rt.spawn([&]() -> asio::awaitable<types::RouteDecision> {
    co_return co_await router.route(request, models, settings);
  });
  stalling->started.get_future().wait();
  task.abort();
  EXPECT_THROW(task.wait_blocking(), runtime::Aborted);
  // An abort is no classifier failure: nothing is logged and no other
  // classifier is asked.
  EXPECT_EQ(next->asked, 0);
  EXPECT_FALSE(capture.has(log::Level::warning, "classification failed"));
}

}  // namespace
}  // namespace halvane::router
