#include "vorla/vorla.hpp"

#include <cmath>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vorla/model_formula.hpp"
#include "testing/vorla/test_models.hpp"
#include "util/error.hpp"
#include "vorla/probabilities.hpp"

namespace halvane::vorla {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::models;
const std::filesystem::path tokenizer_fixture = HALVANE_SOURCE_DIR "/testing/vorla/tokenizer.json";

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The fixture tokenizer without some tokens.
std::string tokenizer_without(std::vector<std::string> tokens) {
  auto doc = nlohmann::json::parse(file_text(tokenizer_fixture));
  for (const auto& t : tokens) {
    doc["model"]["vocab"].erase(t);
    auto& added = doc["added_tokens"];
    for (auto it = added.begin(); it != added.end();)
      it = (*it)["content"] == t ? added.erase(it) : it + 1;
  }
  return doc.dump();
}

// Chooses both question temperatures apart, so a mix-up shows.
constexpr const char* test_config = R"({"temperature": [0.5, 2.0, 1.0], "temperature_by_options": {"score:3-5": 1.5}})";

struct Folder {
  testing::TempDir dir{"vorla"};
  Folder& model(const std::string& name, const std::string& source = "test_model.onnx") {
    std::filesystem::copy_file(models / source, dir / name);
    return *this;
  }
  Folder& file(const std::string& name, const std::string& content) {
    dir.write(name, content);
    return *this;
  }
  Folder& tokenizer() { return file("tokenizer.json", file_text(tokenizer_fixture)); }
  Folder& config(const std::string& text = test_config) { return file("rl_agent_config.json", text); }
  Folder& complete() { return model("router.onnx").tokenizer().config(); }
  std::filesystem::path path() const { return dir.path(); }
};

std::string load_error(const Folder& f) {
  try {
    Vorla::load(f.path());
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "loaded";
}

std::string tokenizer_error(const std::filesystem::path& p) {
  try {
    tokenizer::Tokenizer::from_file(p);
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "loaded";
}

TEST(VorlaLoad, ErrorsInTheOrderTheFolderIsExamined) {
  {
    Folder f;  // nothing at all: the model is looked for first
    EXPECT_EQ(load_error(f), "no router.onnx in " + f.path().string());
  }
  {
    Folder f;
    f.tokenizer().config().model("model.onnx");
    EXPECT_EQ(load_error(f), "no router.onnx in " + f.path().string());
  }
  {
    Folder f;  // an unloadable model is only opened after tokenizer and configuration
    f.file("router.onnx", "not a model").config();
    EXPECT_EQ(load_error(f), tokenizer_error(f.dir / "tokenizer.json"));
    EXPECT_THAT(load_error(f), HasSubstr("tokenizer.json"));
  }
  {
    Folder f;
    f.model("router.onnx").file("tokenizer.json", "{").config();
    EXPECT_EQ(load_error(f), tokenizer_error(f.dir / "tokenizer.json"));
  }
  {
    Folder f;  // no file name: the caller knows which file it was
    f.file("router.onnx", "not a model").tokenizer();
    EXPECT_EQ(load_error(f), "No such file or directory");
  }
  {
    Folder f;
    f.model("router.onnx").tokenizer();
    std::filesystem::create_directory(f.dir / "rl_agent_config.json");
    EXPECT_EQ(load_error(f), "Is a directory");
  }
  {
    Folder f;
    f.file("router.onnx", "not a model").tokenizer().config(R"({"temperature": [1.0, 1.0]})");
    EXPECT_EQ(load_error(f), "invalid length 2, expected an array of length 3 at line 1 column 26");
  }
  {
    Folder f;  // the session comes before the special tokens
    f.file("router.onnx", "not a model").file("tokenizer.json", tokenizer_without({"[PAD]"})).config();
    const std::string prefix = "loading " + (f.dir / "router.onnx").string() + ": ";
    EXPECT_THAT(load_error(f), StartsWith(prefix));
    EXPECT_GT(load_error(f).size(), prefix.size());
  }
  {
    Folder f;
    f.model("router.onnx").file("tokenizer.json", tokenizer_without({"[PAD]"})).config();
    EXPECT_EQ(load_error(f), "tokenizer has no [PAD]");
  }
  {
    Folder f;
    f.model("router.onnx").file("tokenizer.json", tokenizer_without({"[PAD]", "[CLS]"})).config();
    EXPECT_EQ(load_error(f), "tokenizer has no [CLS]");
  }
  {
    Folder f;
    f.model("router.onnx").file("tokenizer.json", tokenizer_without({"[MASK]"})).config();
    EXPECT_EQ(load_error(f), "tokenizer has no [MASK]");
  }
}

TEST(VorlaLoad, PrefersRouterOnnxAndFallsBackToVorlaOnnx) {
  {
    Folder f;  // both present: router.onnx is the one opened
    f.file("router.onnx", "not a model").model("vorla.onnx").tokenizer().config();
    EXPECT_THAT(load_error(f), StartsWith("loading " + (f.dir / "router.onnx").string() + ": "));
  }
  {
    Folder f;
    f.model("vorla.onnx").tokenizer().config();
    EXPECT_EQ(load_error(f), "loaded");
  }
  {
    Folder f;  // a link counts by what it points to; a dangling one is absent
    f.model("model.onnx").tokenizer().config();
    std::filesystem::create_symlink(f.dir / "model.onnx", f.dir / "router.onnx");
    EXPECT_EQ(load_error(f), "loaded");
    Folder g;
    g.model("vorla.onnx").tokenizer().config();
    std::filesystem::create_symlink(g.dir / "gone.onnx", g.dir / "router.onnx");
    EXPECT_EQ(load_error(g), "loaded");
  }
}

TEST(VorlaLoad, BuildsTheRoutingQuestions) {
  Folder f;
  f.complete();
  const Vorla v = Vorla::load(f.path());
  EXPECT_EQ(v.name(), "vorla");
  const auto& q = *v.questions();
  EXPECT_EQ(q[0].kind, QuestionKind::choice);
  EXPECT_EQ(q[0].text, "What kind of task is the user asking an AI assistant to do?");
  EXPECT_EQ(q[0].options[3], "summarize_extract: summarizing, extracting fields, rewriting, or translating text the user provides");
  EXPECT_EQ(q[1].kind, QuestionKind::score);
  EXPECT_EQ(q[1].text, "How difficult is this request for an AI assistant to answer well?");
  EXPECT_EQ(q[1].options, (std::vector<std::string>{"level 0: trivial", "level 1: simple", "level 2: moderate",
                                                     "level 3: hard", "level 4: expert"}));
  EXPECT_EQ(v.encoder()->config().temperature[1], 2.0f);
}

// What the classification of `text` must be, worked out in double precision
// from the test model's formula.
struct Expected {
  std::vector<double> task, difficulty;
  std::size_t category = 0;
  double complexity = 0;
};

Expected expect(const Vorla& v, const std::string& text) {
  const Encoder& e = *v.encoder();
  const auto ids = e.encode(neutralise_masks(text));
  const std::vector<Row> rows{e.build_row(ids, (*v.questions())[0]), e.build_row(ids, (*v.questions())[1])};
  const Batch b = collate(rows, e.pad());
  const auto scores = testing::vorla::test_model_scores(b);
  auto softmax = [&](std::size_t r, double t) {
    std::vector<double> p;
    double sum = 0;
    for (std::size_t j = 0; j < 5; ++j) sum += std::exp(scores[r * b.marker_slots + j] / t);
    for (std::size_t j = 0; j < 5; ++j) p.push_back(std::exp(scores[r * b.marker_slots + j] / t) / sum);
    return p;
  };
  Expected out{softmax(0, 0.5), softmax(1, 1.5)};
  for (std::size_t i = 1; i < 5; ++i)
    if (out.task[i] > out.task[out.category]) out.category = i;
  for (std::size_t i = 0; i < 5; ++i) out.complexity += static_cast<double>(i) * out.difficulty[i];
  return out;
}

const char* texts[] = {
    "write a python function to sort a list",
    "prove it",
    "",
    "[MASK] summarize this story about the sea [MASK]",
    "hello world hello world hello world, what is the answer? 1 2 3 4",
};

TEST(VorlaClassify, ClassifiesThroughTheModel) {
  Folder f;
  f.complete();
  const Vorla v = Vorla::load(f.path());
  runtime::Runtime rt;
  std::set<std::size_t> categories;
  for (const char* text : texts) {
    const Expected want = expect(v, text);
    const Prediction p = Vorla::predict_blocking(*v.encoder(), *v.session(), *v.questions(), text);
    ASSERT_EQ(p.size(), 2u);
    ASSERT_EQ(p[0].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_NEAR(p[0][i], want.task[i], 1e-5) << text;
      EXPECT_NEAR(p[1][i], want.difficulty[i], 1e-5) << text;
    }
    const types::Classification c = rt.block_on(v.classify(text));
    EXPECT_EQ(static_cast<std::size_t>(c.category), want.category) << text;
    EXPECT_NEAR(c.confidence, want.task[want.category], 1e-5) << text;
    EXPECT_NEAR(c.complexity, want.complexity, 1e-4) << text;
    EXPECT_EQ(c.backend, "vorla");
    categories.insert(want.category);
  }
  EXPECT_GT(categories.size(), 1u);  // the texts reach different categories
}

TEST(VorlaClassify, ClassificationOfAPrediction) {
  const Prediction p{{0.3f, 0.1f, 0.3f, 0.2f, 0.1f}, {0, 0, 0, 0, 1}};
  const types::Classification c = classification_of(p, 12);
  EXPECT_EQ(c.category, types::Category::code);
  EXPECT_EQ(c.confidence, 0.3f);
  EXPECT_EQ(c.complexity, 4.0f);
  EXPECT_EQ(c.backend, "vorla");
  EXPECT_EQ(c.latency_ms, 12u);
  const float nan = std::nanf("");
  const types::Classification n = classification_of({{nan, nan, nan, nan, nan}, {0, 0, 1, 0, 0}}, 0);
  EXPECT_EQ(n.category, types::Category::code);
  EXPECT_EQ(n.confidence, 0.0f);
  EXPECT_EQ(n.complexity, 2.0f);
  const types::Classification g = classification_of({{0.1f, 0.1f, 0.1f, 0.1f, 0.6f}, {0.2f, 0.2f, 0.2f, 0.2f, 0.2f}}, 0);
  EXPECT_EQ(g.category, types::Category::general);
  EXPECT_FLOAT_EQ(g.complexity, 2.0f);
}

std::string classify_error(runtime::Runtime& rt, const Vorla& v, std::string text = "hello") {
  try {
    rt.block_on(v.classify(std::move(text)));
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "classified";
}

TEST(VorlaClassify, ModelsWithoutUsableLogitsFailWithoutCrashing) {
  runtime::Runtime rt;
  struct Case {
    const char* model;
    const char* error;
  } cases[] = {
      {"test_model_short.onnx", "model output logits holds 2 values, expected at least 10"},
      {"test_model_int.onnx", "model output logits holds elements of type 7, expected float"},
      {"test_model_no_logits.onnx", "logits"},
  };
  for (const auto& c : cases) {
    Folder f;
    f.model("router.onnx", c.model).tokenizer().config();
    const Vorla v = Vorla::load(f.path());
    for (int i = 0; i < 2; ++i) EXPECT_THAT(classify_error(rt, v), HasSubstr(c.error)) << c.model;
    EXPECT_FALSE(v.session()->poisoned()) << c.model;
  }
}

TEST(VorlaClassify, TokenizerFailureIsTheResultUnchanged) {
  Folder f;
  f.complete();
  const Vorla v = Vorla::load(f.path());
  runtime::Runtime rt;
  const std::string bad = "caf\xc3";  // cut in the middle of a character
  std::string expected;
  try {
    v.encoder()->encode(bad);
  } catch (const std::exception& e) {
    expected = error_text(e);
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(classify_error(rt, v, bad), expected);
  EXPECT_FALSE(v.session()->poisoned());
  EXPECT_EQ(classify_error(rt, v, "hello"), "classified");
}

TEST(VorlaClassify, MarkersThatDoNotFitFailTheClassification) {
  Folder f;
  f.model("router.onnx").tokenizer().config(R"({"max_len": 64})");
  const Vorla v = Vorla::load(f.path());
  runtime::Runtime rt;
  const std::string error = classify_error(rt, v);
  EXPECT_THAT(error, StartsWith("only "));
  EXPECT_THAT(error, EndsWith(" of 5 option markers fit"));
}

TEST(VorlaClassify, TwoClassificationsAtOnceTakeTurnsOnTheSession) {
  Folder f;
  f.complete();
  auto v = std::make_shared<const Vorla>(Vorla::load(f.path()));
  const Expected first = expect(*v, texts[0]), second = expect(*v, texts[1]);
  runtime::Runtime rt;

  // Hold the session from outside so both jobs have to wait for it.
  std::promise<void> release;
  std::promise<void> held;
  std::thread holder([&] {
    v->session()->with_lock([&](Ort::Session&) {
      held.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  held.get_future().wait();
  auto a = rt.spawn(v->classify(texts[0]));
  auto b = rt.spawn(v->classify(texts[1]));
  // Both runs are queued on the session before it is let go.
  while (v->session()->waiting() < 2) std::this_thread::yield();
  EXPECT_FALSE(a.is_finished());
  EXPECT_FALSE(b.is_finished());
  release.set_value();
  holder.join();

  const types::Classification ca = a.wait_blocking(), cb = b.wait_blocking();
  EXPECT_EQ(static_cast<std::size_t>(ca.category), first.category);
  EXPECT_NEAR(ca.complexity, first.complexity, 1e-4);
  EXPECT_EQ(static_cast<std::size_t>(cb.category), second.category);
  EXPECT_NEAR(cb.complexity, second.complexity, 1e-4);
}

TEST(VorlaClassify, AbnormalEndOfARunPoisonsTheClassifier) {
  Folder f;
  f.complete();
  const Vorla v = Vorla::load(f.path());
  runtime::Runtime rt;
  EXPECT_EQ(classify_error(rt, v), "classified");
  EXPECT_THROW(v.session()->with_lock([](Ort::Session&) -> int { throw std::logic_error("broken invariant"); }),
               std::logic_error);
  for (const char* text : texts) EXPECT_EQ(classify_error(rt, v, text), "vorla session poisoned");
  // A copy shares the poisoned session.
  const Vorla copy = v;
  EXPECT_EQ(classify_error(rt, copy), "vorla session poisoned");
}

}  // namespace
}  // namespace halvane::vorla
