// The classifier as the router uses it: a loaded Vorla behind the Router's
// Classifier interface, its classification in the decision and the reason.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "router/router.hpp"
#include "runtime/runtime.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vorla/test_models.hpp"
#include "util/log.hpp"
#include "vorla/vorla.hpp"

namespace halvane::vorla {
namespace {

using test::models;

std::shared_ptr<const Vorla> load(const testing::TempDir& dir) {
  std::filesystem::copy_file(models / "test_model.onnx", dir / "router.onnx");
  std::filesystem::copy_file(HALVANE_SOURCE_DIR "/testing/vorla/tokenizer.json", dir / "tokenizer.json");
  dir.write("rl_agent_config.json", R"({"temperature": [0.5, 2.0, 1.0]})");
  return std::make_shared<const Vorla>(Vorla::load(dir.path()));
}

types::ChatRequest request(std::string text) {
  types::ChatRequest r;
  r.messages.push_back({types::Role::user, std::move(text), {}, {}, {}});
  return r;
}

std::vector<types::ModelInfo> one_model() {
  types::ModelInfo m;
  m.model_ref = {"p1", "m1"};
  m.display_name = "Model One";
  return {m};
}

// The reason text for a classification, written out by hand.
std::string reason_for(const types::Classification& c) {
  static const char* categories[] = {"code", "math_reasoning", "creative", "summarize_extract", "general"};
  static const char* words[] = {"trivial", "simple", "moderate", "hard", "expert"};
  const float percent = c.confidence * 100.0f;
  const long level = std::lround(std::clamp(c.complexity, 0.0f, 4.0f));
  return std::string(categories[static_cast<int>(c.category)]) + " (" +
         std::to_string(static_cast<long>(std::nearbyint(percent))) + "%), " + words[level] +
         " \u2192 Model One";
}

TEST(VorlaInRouter, ReasonNamesTheClassification) {
  testing::TempDir dir("vorla");
  const auto vorla = load(dir);
  const router::Router router({vorla});
  EXPECT_EQ(router.classifier_names(), std::vector<std::string>{"vorla"});
  runtime::Runtime rt;
  const auto req = request("write a python function to sort a list");
  const auto list = one_model();
  const types::Settings settings;
  const types::RouteDecision d = rt.block_on(router.route(req, list, settings));
  ASSERT_TRUE(d.classification.has_value());
  const types::Classification direct = rt.block_on(vorla->classify("write a python function to sort a list"));
  EXPECT_EQ(d.classification->category, direct.category);
  EXPECT_EQ(d.classification->confidence, direct.confidence);
  EXPECT_EQ(d.classification->complexity, direct.complexity);
  EXPECT_EQ(d.classification->backend, "vorla");
  EXPECT_EQ(d.reason, reason_for(*d.classification));
  EXPECT_EQ(d.chosen, (types::ModelRef{"p1", "m1"}));
}

TEST(VorlaInRouter, FailingClassifierIsLoggedAndRoutingGoesOn) {
  testing::TempDir dir("vorla");
  const auto vorla = load(dir);
  EXPECT_THROW(vorla->session()->with_lock([](Ort::Session&) -> int { throw std::bad_alloc(); }), std::bad_alloc);
  const router::Router router({vorla});
  runtime::Runtime rt;
  log::Capture capture;
  const auto req = request("hello");
  const auto list = one_model();
  const types::Settings settings;
  const types::RouteDecision d = rt.block_on(router.route(req, list, settings));
  EXPECT_FALSE(d.classification.has_value());
  EXPECT_EQ(d.reason, "classification failed \u2192 Model One");
  bool logged = false;
  for (const auto& e : capture.events())
    if (e.level == log::Level::warning && e.message == "classification failed: vorla session poisoned")
      logged = e.fields == std::vector<std::pair<std::string, std::string>>{{"classifier", "vorla"}};
  EXPECT_TRUE(logged);
}

TEST(VorlaInRouter, WithoutAClassifierTheReasonSaysSo) {
  const router::Router router;
  runtime::Runtime rt;
  const auto req = request("hello");
  const auto list = one_model();
  const types::Settings settings;
  const types::RouteDecision d = rt.block_on(router.route(req, list, settings));
  EXPECT_FALSE(d.classification.has_value());
  EXPECT_EQ(d.reason, "router model not installed \u2192 Model One");
}

}  // namespace
}  // namespace halvane::vorla
