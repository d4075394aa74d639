// Compaction planning over a chat of 10 000 stored messages (token
// estimates of every message, the kept tail and the grouping; no model
// calls, no store): once for a chat never compacted, once for a chat whose
// chunks cover all but its newest 40 messages. Prints the time per turn of
// the first against the aim of 5 ms last.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "recorder.hpp"
#include "engine/compaction.hpp"
#include "store/records.hpp"

namespace {

using halvane::engine::Budget;
using halvane::engine::budget_for;
using halvane::engine::plan_compaction;
using halvane::store::Chunk;
using halvane::store::StoredMessage;

constexpr std::size_t messages_in_chat = 10'000;
constexpr double aim_ms = 5.0;

// Users write short messages, assistants longer ones, some with tool steps
// and a few with non-ASCII text.
std::vector<StoredMessage> chat() {
  std::vector<StoredMessage> out;
  out.reserve(messages_in_chat);
  for (std::size_t i = 0; i < messages_in_chat; ++i) {
    StoredMessage m;
    m.id = static_cast<std::int64_t>(i + 1);
    const bool user = i % 2 == 0;
    m.role = user ? halvane::types::Role::user : halvane::types::Role::assistant;
    const std::size_t words = user ? 20 + i % 60 : 120 + (i * 37) % 400;
    for (std::size_t w = 0; w < words; ++w) m.content += (w % 23 == 0) ? "d\xC3\xA9j\xC3\xA0 " : "word ";
    if (!user && i % 5 == 1) {
      halvane::types::RunStep::Tool step;
      step.call.name = "read_file";
      step.call.input = {{"path", "notes/plan-" + std::to_string(i) + ".md"}};
      step.output = "ignored";
      m.steps.push_back(halvane::types::RunStep(step));
    }
    if (user && i % 97 == 0) m.images.push_back("AAAA");
    out.push_back(std::move(m));
  }
  return out;
}

const std::vector<StoredMessage>& messages() {
  static const std::vector<StoredMessage> m = chat();
  return m;
}

void run_plan(benchmark::State& state, std::span<const StoredMessage> tail, const std::vector<Chunk>& chunks) {
  const Budget budget = budget_for(20000);
  std::size_t groups = 0;
  for (auto _ : state) {
    auto plan = plan_compaction(tail, chunks, budget);
    groups = plan.groups.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["groups"] = static_cast<double>(groups);
}

void BM_PlanUncompacted(benchmark::State& state) { run_plan(state, messages(), {}); }

void BM_PlanAfterChunks(benchmark::State& state) {
  std::vector<Chunk> chunks;
  for (std::uint32_t k = 0; k < 400; ++k)
    chunks.push_back(Chunk{k + 1, 0, 0, 24, "Earlier messages", std::string(600, 's'), 0});
  run_plan(state, std::span(messages()).last(40), chunks);
}

BENCHMARK(BM_PlanUncompacted)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PlanAfterChunks)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  halvane::bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  auto after = recorder.seconds.find("BM_PlanAfterChunks");
  auto full = recorder.seconds.find("BM_PlanUncompacted");
  if (after != recorder.seconds.end()) std::printf("planning after 400 chunks: %.1f us per turn\n", after->second);
  if (full != recorder.seconds.end())
    std::printf("planning over %zu messages: %.2f ms per turn, ratio to the %.0f ms aim (smaller is better; at most 1 meets the aim): %.2f\n",
                messages_in_chat, full->second, aim_ms, full->second / aim_ms);
  benchmark::Shutdown();
  return 0;
}
