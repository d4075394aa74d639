#include "vorla/session.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/error_of.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vorla/model_formula.hpp"
#include "testing/vorla/test_models.hpp"
#include "util/error.hpp"

namespace halvane::vorla {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::models;

Batch sample_batch() {
  const std::vector<Row> rows{
      {{101, 7, 8, 102, 103, 5, 103, 6, 102, 9, 9, 102}, {4, 6}, QuestionKind::choice},
      {{101, 9, 102, 103, 102, 103, 102, 102}, {3, 5}, QuestionKind::score},
  };
  return collate(rows, 0);
}

std::string failure(auto&& f) {
  return halvane::testing::error_of([&] { f(); });
}

// ONNX Runtime joins the process with the first session, not at its start
// (each case runs in a process of its own under ctest).
TEST(Session, LoadsTheRuntimeOnlyWhenTheFirstSessionOpens) {
#ifdef VORLA_TEST_LINK_KEEPS_LIBRARIES
  GTEST_SKIP() << "this build links ONNX Runtime into the test program itself";
#endif
  EXPECT_EQ(dlopen("libonnxruntime.so.1", RTLD_NOW | RTLD_NOLOAD), nullptr);
  Session session(models / "test_model.onnx");
  void* loaded = dlopen("libonnxruntime.so.1", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(loaded, nullptr);
  dlclose(loaded);
  const Batch b = sample_batch();
  EXPECT_EQ(session.with_lock([&](Ort::Session& s) { return run_model(s, b); }).size(),
            testing::vorla::test_model_scores(b).size());
}

TEST(Session, RunsTheModelOnTheFiveInputs) {
  Session session(models / "test_model.onnx");
  const Batch b = sample_batch();
  const auto scores = session.with_lock([&](Ort::Session& s) { return run_model(s, b); });
  const auto expected = testing::vorla::test_model_scores(b);
  ASSERT_EQ(scores.size(), expected.size());
  for (std::size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(scores[i], expected[i], 1e-5) << i;
}

TEST(Session, ModelThatDoesNotLoadNamesItsPath) {
  testing::TempDir dir;
  const auto garbage = dir.write("router.onnx", "not a model");
  EXPECT_THAT(failure([&] { Session s(garbage); }), StartsWith("loading " + garbage.string() + ": "));
  const auto missing = dir / "nothing.onnx";
  const std::string text = failure([&] { Session s(missing); });
  EXPECT_THAT(text, StartsWith("loading " + missing.string() + ": "));
  EXPECT_GT(text.size(), ("loading " + missing.string() + ": ").size());
}

TEST(Session, WrongOutputsAreErrorsNotCrashes) {
  const Batch b = sample_batch();
  Session no_logits(models / "test_model_no_logits.onnx");
  EXPECT_THAT(failure([&] { no_logits.with_lock([&](Ort::Session& s) { return run_model(s, b); }); }),
              HasSubstr("logits"));
  Session int_logits(models / "test_model_int.onnx");
  EXPECT_EQ(failure([&] { int_logits.with_lock([&](Ort::Session& s) { return run_model(s, b); }); }),
            "model output logits holds elements of type 7, expected float");
  // Neither failure is abnormal: the sessions stay usable.
  EXPECT_FALSE(no_logits.poisoned());
  EXPECT_FALSE(int_logits.poisoned());
}

TEST(Session, AnUnexpectedFaultPoisonsTheLockForGood) {
  Session session(models / "test_model.onnx");
  const Batch b = sample_batch();
  // Ordinary errors leave it usable.
  EXPECT_EQ(failure([&] { session.with_lock([](Ort::Session&) -> int { throw Error("plain failure"); }); }),
            "plain failure");
  EXPECT_FALSE(session.poisoned());
  EXPECT_EQ(session.with_lock([&](Ort::Session& s) { return run_model(s, b); }).size(), 4u);

  EXPECT_THROW(session.with_lock([](Ort::Session&) -> int { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_TRUE(session.poisoned());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(failure([&] { session.with_lock([&](Ort::Session& s) { return run_model(s, b); }); }),
              "vorla session poisoned");
}

}  // namespace
}  // namespace halvane::vorla
