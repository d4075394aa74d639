// One classification end to end (mask neutralising, tokenization, both rows,
// the session wait, inference, probabilities) against the model run alone,
// over prompts of 10 to 400 words, with a transformer of realistic size.
// After the Google Benchmark runs the two sides take turns on every prompt,
// three rounds over the set; last line: a classification's median time over
// the model run's alone (smaller is better; 1 means nothing is added to the
// model).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/runtime.hpp"
#include "vorla/vorla.hpp"

namespace halvane::vorla {
namespace {

// Prompts of 10, 25, 50, 100, 200 and 400 words, four of each, put together
// from the sentences of the prompt file.
std::vector<std::string> prompts() {
  std::ifstream in(VORLA_BENCH_PROMPTS);
  std::vector<std::vector<std::string>> sentences;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> s;
    for (std::string w; words >> w;) s.push_back(w);
    if (!s.empty()) sentences.push_back(std::move(s));
  }
  std::vector<std::string> out;
  for (std::size_t length : {10, 25, 50, 100, 200, 400}) {
    for (std::size_t start = 0; start < 4; ++start) {
      std::string text;
      std::size_t count = 0;
      for (std::size_t s = start * 7; count < length; ++s) {
        for (const auto& w : sentences[s % sentences.size()]) {
          if (count == length) break;
          if (count) text += ' ';
          text += w;
          ++count;
        }
      }
      out.push_back(std::move(text));
    }
  }
  return out;
}

const Vorla& classifier() {
  static const Vorla v = Vorla::load(VORLA_BENCH_MODEL);
  return v;
}

const std::vector<std::string>& prompt_set() {
  static const std::vector<std::string> p = prompts();
  return p;
}

// Times each iteration and reports the median and the 95th percentile.
template <class F>
void timed(benchmark::State& state, F&& once) {
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    once(i++);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
}

// As the router sees it: classify() awaited on the runtime, the work on the
// blocking pool.
void BM_Classify(benchmark::State& state) {
  const Vorla& v = classifier();
  const auto& p = prompt_set();
  runtime::Runtime rt;
  timed(state, [&](std::size_t i) { benchmark::DoNotOptimize(rt.block_on(v.classify(p[i % p.size()]))); });
}
BENCHMARK(BM_Classify)->UseRealTime()->Iterations(96);

// The same work called directly on this thread, without the pool hop.
void BM_PredictBlocking(benchmark::State& state) {
  const Vorla& v = classifier();
  const auto& p = prompt_set();
  timed(state, [&](std::size_t i) {
    benchmark::DoNotOptimize(Vorla::predict_blocking(*v.encoder(), *v.session(), *v.questions(), p[i % p.size()]));
  });
}
BENCHMARK(BM_PredictBlocking)->UseRealTime()->Iterations(96);

// A prompt's batch as the classifier builds it: encoded, one row per
// question, collated.
Batch batch_of(const Vorla& v, const std::string& text) {
  const auto ids = v.encoder()->encode(neutralise_masks(text));
  const std::vector<Row> rows{v.encoder()->build_row(ids, (*v.questions())[0]),
                              v.encoder()->build_row(ids, (*v.questions())[1])};
  return collate(rows, v.encoder()->pad());
}

// The pre-encoded batches of the prompts, for the model run alone.
std::vector<Batch> batches() {
  const Vorla& v = classifier();
  std::vector<Batch> out;
  for (const auto& text : prompt_set()) out.push_back(batch_of(v, text));
  return out;
}

// The model run alone on the same prompts' batches, encoded beforehand.
void BM_ModelRunOnly(benchmark::State& state) {
  const Vorla& v = classifier();
  const std::vector<Batch> encoded = batches();
  timed(state, [&](std::size_t i) {
    benchmark::DoNotOptimize(
        v.session()->with_lock([&](Ort::Session& s) { return run_model(s, encoded[i % encoded.size()]); }));
  });
}
BENCHMARK(BM_ModelRunOnly)->UseRealTime()->Iterations(96);

// Encoding and row building alone, for the 400-word prompts.
void BM_EncodeRows400Words(benchmark::State& state) {
  const Vorla& v = classifier();
  const auto& p = prompt_set();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(batch_of(v, p[p.size() - 4 + (i++ % 4)]));
  }
}
BENCHMARK(BM_EncodeRows400Words);

void compare() {
  const Vorla& v = classifier();
  const auto& p = prompt_set();
  const std::vector<Batch> encoded = batches();
  runtime::Runtime rt;
  std::vector<double> classify_ms, model_ms;
  auto ms_since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (int round = 0; round < 3; ++round)
    for (std::size_t i = 0; i < p.size(); ++i) {
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(rt.block_on(v.classify(p[i])));
      classify_ms.push_back(ms_since(start));
      start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(v.session()->with_lock([&](Ort::Session& s) { return run_model(s, encoded[i]); }));
      model_ms.push_back(ms_since(start));
    }
  auto median = [](std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  std::printf("\nside by side over %zu prompts, 3 rounds: classification %.2f ms, model run alone %.2f ms (medians)\n",
              p.size(), median(classify_ms), median(model_ms));
  std::printf("ratio classification / model run alone (smaller is better; 1 means nothing is added): %.3f\n",
              median(classify_ms) / median(model_ms));
}

}  // namespace
}  // namespace halvane::vorla

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  halvane::vorla::compare();
  return 0;
}
