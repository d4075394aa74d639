// The engine's own cost of a chat turn. An in-process provider streams 500
// one-character deltas and a "done" with no delay; the same stream read
// straight from the provider is the anchor. A turn posts a message on a new
// chat (storing it, titling the chat, the default agent's toolbox, routing,
// the system prompt, the step, storing the reply) and is timed until its
// "done" arrives. Also 50 turns at once on 50 chats: throughput and p99.
// Prints the overhead per turn, per forwarded event, and the ratio of turn
// to anchor last.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "recorder.hpp"
#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "engine/operations.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "testing/memory_secret_store.hpp"
#include "testing/temp_dir.hpp"
#include "util/clock.hpp"

namespace {

using halvane::engine::Engine;
using halvane::types::ChatEvent;
using Clock = std::chrono::steady_clock;

// Also the divisor for the cost per event in main, so the full and the empty runs must differ by
// exactly this many deltas.
constexpr std::size_t deltas = 500;
constexpr std::size_t concurrent = 50;

// Streams `count` deltas of "x" and a "done" as fast as the queue takes them.
class StreamingProvider final : public halvane::providers::Provider {
 public:
  const std::string& id() const override { return id_; }
  halvane::types::ProviderKind kind() const override { return halvane::types::ProviderKind::open_ai_compat; }
  const std::string& label() const override { return id_; }
  asio::awaitable<halvane::types::ProviderStatus> health_impl() const override {
    halvane::types::ProviderStatus s;
    s.online = true;
    co_return s;
  }
  // The only model on offer, so a turn has nothing else to be routed to once the Fixture has put
  // this provider in the registry.
  asio::awaitable<std::vector<halvane::types::ModelInfo>> models_impl() const override {
    halvane::types::ModelInfo m;
    m.model_ref = {id_, "m"};
    m.display_name = "m";
    m.caps.tools = true;
    co_return std::vector<halvane::types::ModelInfo>{m};
  }
  // Model name and request are ignored: the stream is the same whatever the engine sends, which
  // keeps the provider's share equal in a turn and in the anchor.
  asio::awaitable<void> chat_impl(std::string, halvane::types::ChatRequest,
                                  halvane::providers::EventSender events) const override {
    for (std::size_t i = 0; i < count; ++i) {
      ChatEvent delta(ChatEvent::Delta{"x"});
      // A failed delivery ends the stream without a "done", which the readers report as -1.
      if (!co_await halvane::providers::deliver(events, std::move(delta))) co_return;
    }
    // Sent for a count of 0 too, so the empty runs still have an end to be timed.
    ChatEvent done(ChatEvent::Done{10, static_cast<std::uint32_t>(count)});
    co_await halvane::providers::deliver(events, std::move(done));
  }

  // Shared by all the turns that use this provider and not synchronised: set it only while no
  // stream is running, as the benchmarks do before their loops.
  std::size_t count = deltas;

 private:
  std::string id_ = "bench";
};

// One engine for all benchmarks here. It opens with no connections, and the in-process provider is
// then put straight into its registry, so no network is involved.
struct Fixture {
  halvane::runtime::Runtime runtime;
  halvane::testing::TempDir dir{"turn-bench"};
  std::shared_ptr<StreamingProvider> provider = std::make_shared<StreamingProvider>();
  Engine engine;

  Fixture() {
    // An empty list, stored before the engine opens, leaves the registry to be filled by hand
    // below.
    halvane::store::Store::open(dir / "router.db").put_text("providers", "[]");
    halvane::engine::EngineOptions options;
    options.workspaces_root = dir / "Agents";
    auto secrets = std::make_shared<halvane::testing::MemorySecretStore>();
    auto data = dir.path();
    engine = runtime.block_on([data, secrets, options] { return Engine::open(data, std::nullopt, secrets, options); });
    runtime.block_on([e = engine, p = provider]() -> asio::awaitable<void> {
      {
        // The inner block releases the registry's write guard before the cache's is taken, so the
        // two locks are never held together here.
        auto registry = co_await e.inner().registry.write();
        *registry = std::make_shared<const halvane::providers::Registry>(
            std::vector<halvane::providers::ProviderPtr>{p});
        // Raised while the write guard is still held, so the registry and its generation change
        // together.
        ++e.inner().registry_generation;
      }
      // Drops any model list gathered from the registry as it was before the swap.
      auto cache = co_await e.inner().models_cache.write();
      *cache = halvane::engine::ModelsCache{};
    });
  }

  // Returns the new chat's id. The turns each get a chat of their own, so no history builds up
  // from one iteration to the next.
  std::string new_chat() {
    return runtime.block_on([e = engine]() { return halvane::engine::ops::new_chat(e, std::nullopt); });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Reads a stream to its end; the seconds until its "done", or -1 without one.
asio::awaitable<double> read_until_done(halvane::runtime::Receiver<ChatEvent>& rx, Clock::time_point start) {
  // Reading goes on after the "done" until the stream closes, so the sender is never left with a
  // full queue; only the time of the "done" is kept.
  double at = -1;
  while (auto event = co_await rx.recv())
    if (event->is<ChatEvent::Done>()) at = std::chrono::duration<double>(Clock::now() - start).count();
  co_return at;
}

// One turn on `chat`: seconds from the post to its "done".
asio::awaitable<double> one_turn(Engine engine, std::string chat) {
  auto queue = halvane::runtime::channel<ChatEvent>(512);
  auto executor = co_await asio::this_coro::executor;
  // Taken before the spawn, here and in provider_alone, so the cost of starting a task is in both
  // figures and drops out when they are subtracted.
  const auto start = Clock::now();
  // The sender moves into the task and on into post, leaving only the receiver on this side, so
  // the read loop can end once the producers let go of it. Moving it out of the capture needs
  // `mutable`.
  auto body = [engine, chat, tx = std::move(queue.first)]() mutable -> asio::awaitable<void> {
    std::vector<std::string> images;
    co_await engine.post(chat, "Write a short poem about the sea", images, std::nullopt, std::move(tx), true);
  };
  auto task = halvane::runtime::spawn(executor, std::move(body));
  double took = co_await read_until_done(queue.second, start);
  // Waits for what the engine still does after the "done". That is not in the figure, but it must
  // not run on into the next turn.
  co_await task.join();
  co_return took;
}

// The same stream straight from the provider into a queue of the same size.
asio::awaitable<double> provider_alone(std::shared_ptr<StreamingProvider> provider) {
  // 500 deltas and a "done" are 501 events, so the whole stream fits in the 512 places even when
  // the reader starts late.
  auto queue = halvane::runtime::channel<ChatEvent>(512);
  auto executor = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  auto body = [provider, tx = std::move(queue.first)]() mutable -> asio::awaitable<void> {
    halvane::types::ChatRequest request;
    co_await provider->chat("m", std::move(request), std::move(tx));
  };
  auto task = halvane::runtime::spawn(executor, std::move(body));
  double took = co_await read_until_done(queue.second, start);
  co_await task.join();
  co_return took;
}

// Creating the chat is left out of the time: the figure reported is what one_turn measured inside
// the runtime, without the hop from this thread.
void run_turns(benchmark::State& state, std::size_t count) {
  auto& f = fixture();
  f.provider->count = count;
  for (auto _ : state) {
    state.PauseTiming();
    std::string chat = f.new_chat();
    state.ResumeTiming();
    double took = f.runtime.block_on([e = f.engine, chat]() { return one_turn(e, chat); });
    if (took < 0) state.SkipWithError("no done event");
    state.SetIterationTime(took);
  }
}

// The anchor for run_turns with the same count: same provider, queue size and reader, but no
// engine in between.
void run_alone(benchmark::State& state, std::size_t count) {
  auto& f = fixture();
  f.provider->count = count;
  for (auto _ : state) {
    double took = f.runtime.block_on([p = f.provider]() { return provider_alone(p); });
    if (took < 0) state.SkipWithError("no done event");
    state.SetIterationTime(took);
  }
}

// Two pairs, with 500 deltas and with none. Within a pair the difference is the engine's cost;
// between the pairs it is the cost of the deltas.
void BM_ProviderAlone(benchmark::State& state) { run_alone(state, deltas); }
void BM_Turn(benchmark::State& state) { run_turns(state, deltas); }
void BM_ProviderAloneEmpty(benchmark::State& state) { run_alone(state, 0); }
void BM_TurnEmpty(benchmark::State& state) { run_turns(state, 0); }

// Both in seconds: the mean time for a whole batch, and the 99th percentile of the single turns.
struct Concurrent {
  double seconds = 0;
  double p99 = 0;
};
// Carries the figures to main, since the Recorder keeps only a benchmark's time. Zero seconds
// means that the benchmark did not run.
Concurrent last_concurrent;

// 50 turns started together on 50 chats; the time until the last is done.
void BM_ConcurrentTurns(benchmark::State& state) {
  auto& f = fixture();
  f.provider->count = deltas;
  std::vector<double> latencies;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> chats;
    // The chats are made ahead of `start`, so the batch time covers only the turns.
    for (std::size_t i = 0; i < concurrent; ++i) chats.push_back(f.new_chat());
    state.ResumeTiming();
    const auto start = Clock::now();
    auto each = f.runtime.block_on([e = f.engine, chats]() -> asio::awaitable<std::vector<double>> {
      auto executor = co_await asio::this_coro::executor;
      std::vector<halvane::runtime::Task<double>> tasks;
      for (const auto& chat : chats) {
        auto body = [e, chat]() { return one_turn(e, chat); };
        tasks.push_back(halvane::runtime::spawn(executor, std::move(body)));
      }
      std::vector<double> out;
      // Joining in order does not distort the latencies, as each task measured its own; the loop
      // ends when the slowest is done.
      for (auto& t : tasks) out.push_back(co_await t.join());
      co_return out;
    });
    // Measured from this thread, so unlike the single latencies it includes the way into the
    // runtime and back.
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    for (double d : each)
      if (d < 0) state.SkipWithError("no done event");
    latencies.insert(latencies.end(), each.begin(), each.end());
    total += took;
    state.SetIterationTime(took);
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    // Ten batches of 50 give 500 latencies, and 500 * 99 / 100 = 495 picks the fifth largest.
    last_concurrent.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    last_concurrent.seconds = total / static_cast<double>(state.iterations());
  }
  state.counters["turns_per_s"] = benchmark::Counter(static_cast<double>(concurrent * state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The first four must share one unit, because main subtracts and divides their figures as they
// stand.
BENCHMARK(BM_ProviderAlone)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Turn)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_ProviderAloneEmpty)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_TurnEmpty)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(1.0);
// A fixed count, so the p99 rests on the same number of turns in every run.
BENCHMARK(BM_ConcurrentTurns)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  halvane::bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  auto get = [&](const char* name) {
    auto it = recorder.seconds.find(name);
    // -1 stands for a benchmark that was filtered out; it fails the checks for positive values
    // below.
    return it == recorder.seconds.end() ? -1.0 : it->second;
  };
  const double alone = get("BM_ProviderAlone"), turn = get("BM_Turn");
  const double alone0 = get("BM_ProviderAloneEmpty"), turn0 = get("BM_TurnEmpty");
  // For example, 0.025 s for a batch of 50 prints 25.0 ms and 2000 turns/s.
  if (last_concurrent.seconds > 0)
    std::printf("%zu concurrent turns on %zu chats: %.1f ms for all, %.0f turns/s, p99 %.2f ms\n", concurrent,
                concurrent, last_concurrent.seconds * 1e3, concurrent / last_concurrent.seconds,
                last_concurrent.p99 * 1e3);
  // All four are needed: the cost per event rests on both pairs.
  if (alone > 0 && turn > 0 && alone0 > 0 && turn0 > 0) {
    const double overhead_us = turn - alone;
    // Takes the fixed costs out of both sides first. With turn 900, alone 300, turn0 350 and
    // alone0 50 us, the deltas cost 550 us through the engine and 250 us without it, so (550 -
    // 250) / 500 = 0.6 us each, while the overhead per turn is 600 us.
    const double per_event_us = ((turn - turn0) - (alone - alone0)) / static_cast<double>(deltas);
    std::printf("engine overhead per turn: %.0f us (aim <= 2000 us)\n", overhead_us);
    std::printf("engine overhead per forwarded event: %.3f us (aim <= 1 us)\n", per_event_us);
    std::printf("turn %.0f us against the provider alone %.0f us: ratio (smaller is better; 1 means the engine adds "
                "nothing): %.2f\n", turn, alone, turn / alone);
  }
  benchmark::Shutdown();
  return 0;
}
