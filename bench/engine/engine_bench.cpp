// Engine::models over 20 OpenAI-compatible connections of 50 models each,
// every fake server answering after 20 ms: a cold listing (the cache has
// run out, so all connections are asked at once), beside it in the same run
// the slowest of the 20 listings made one by one, and a warm call that the
// cache answers. Prints the cold listing against the slowest single one and
// the warm figure last.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "recorder.hpp"
#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "runtime/runtime.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_openai.hpp"
#include "testing/memory_secret_store.hpp"
#include "testing/temp_dir.hpp"
#include "util/clock.hpp"

namespace {

using namespace std::chrono_literals;
using halvane::engine::Engine;
using halvane::testing::FakeHttpServer;
namespace openai = halvane::testing::openai;

// Every connection lists the same 50 ids, yet a full listing has to come to 20 * 50 = 1000
// entries; the benchmarks check their results against these constants.
constexpr std::size_t connections = 20;
constexpr std::size_t models_each = 50;
constexpr auto answer_after = 20ms;

// Members are destroyed in reverse order, so the engine goes first, then the directory and the
// servers it used, and the runtime last. Keep `runtime` at the top and `engine` at the bottom.
struct Fixture {
  halvane::runtime::Runtime runtime;
  std::vector<std::unique_ptr<FakeHttpServer>> servers;
  halvane::testing::TempDir dir{"engine-bench"};
  std::shared_ptr<halvane::TestClock> clock = std::make_shared<halvane::TestClock>();
  Engine engine;

  Fixture() {
    std::string list = "[";
    for (std::size_t i = 0; i < connections; ++i) {
      std::vector<std::string> ids;
      for (std::size_t m = 0; m < models_each; ++m) ids.push_back("model-" + std::to_string(m));
      auto reply = openai::model_list(ids);
      // The wait sits on the reply's first chunk, so a single listing cannot finish in less than
      // 20 ms.
      reply.chunks.front().delay = answer_after;
      auto server = std::make_unique<FakeHttpServer>();
      server->on("GET", "/models", std::move(reply));
      if (i) list += ",";
      list += R"({"kind":"open_ai_compat","id":"c)" + std::to_string(i) + R"(","label":"C","base_url":")" +
              server->url() + "\"}";
      servers.push_back(std::move(server));
    }
    list += "]";
    // The connections must be in the store before Engine::open runs on the same directory. The
    // Store here is a temporary, gone by the end of this statement.
    halvane::store::Store::open(dir / "router.db").put_text("providers", list);
    halvane::engine::EngineOptions options;
    // The engine shares this clock with the benchmarks, which move it by hand to make the cached
    // list run out without waiting.
    options.clock = clock;
    options.workspaces_root = dir / "Agents";
    auto secrets = std::make_shared<halvane::testing::MemorySecretStore>();
    auto data = dir.path();
    engine = runtime.block_on([data, secrets, options] { return Engine::open(data, std::nullopt, secrets, options); });
  }

  std::size_t models() {
    return runtime.block_on([e = engine]() -> asio::awaitable<std::size_t> {
      auto list = co_await e.models();
      co_return list.size();
    });
  }
};

// Built on the first call and shared by the three benchmarks; each calls it ahead of its loop, so
// the set-up is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ModelsCold(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.clock->advance(61s);  // the cached list has run out
    state.ResumeTiming();
    // Anything but 1000 models means that a connection failed or was left out, and the time would
    // not be comparable.
    if (f.models() != connections * models_each) state.SkipWithError("models missing");
  }
}

// Each connection's own listing, one at a time; the slowest one counts.
void BM_SlowestSingleListing(benchmark::State& state) {
  auto& f = fixture();
  // Copies the shared pointer out under the read guard, which is released when the coroutine ends;
  // the registry then stays alive for the listings below.
  auto registry = f.runtime.block_on([e = f.engine]() -> asio::awaitable<std::shared_ptr<const halvane::providers::Registry>> {
    auto guard = co_await e.inner().registry.read();
    co_return *guard;
  });
  auto providers = registry->providers();
  for (auto _ : state) {
    double slowest = 0;
    for (const auto& p : providers) {
      const auto start = std::chrono::steady_clock::now();
      // Asks the provider itself instead of going through Engine::models, which could answer from
      // its cache.
      auto n = f.runtime.block_on([p]() -> asio::awaitable<std::size_t> {
        auto list = co_await p->models();
        co_return list.size();
      });
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (n != models_each) state.SkipWithError("models missing");
      slowest = std::max(slowest, took.count());
    }
    // With 19 listings of 21 ms and one of 24 ms this reports 24 ms, though the pass took about
    // 423 ms. MinTime counts the reported time, so the benchmark runs far longer than its 2
    // seconds.
    state.SetIterationTime(slowest);
  }
}

// Timed inside the runtime, so the hop from this thread onto it is left out.
void BM_ModelsWarm(benchmark::State& state) {
  auto& f = fixture();
  // Expires whatever an earlier benchmark left, so the untimed call below fetches a new list. The
  // clock then stands still and that list stays valid through the loop.
  f.clock->advance(61s);
  f.models();  // fills the cache
  for (auto _ : state) {
    auto [n, took] = f.runtime.block_on([e = f.engine]() -> asio::awaitable<std::pair<std::size_t, double>> {
      const auto start = std::chrono::steady_clock::now();
      auto list = co_await e.models();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      co_return std::pair{list.size(), took.count()};
    });
    if (n != connections * models_each) state.SkipWithError("models missing");
    state.SetIterationTime(took);
  }
}

// The cold and single listings need the same unit, since main divides one by the other. Real time
// is used because this thread mostly waits in block_on while the runtime works.
BENCHMARK(BM_ModelsCold)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SlowestSingleListing)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_ModelsWarm)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  halvane::bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  // A benchmark left out by a command-line filter has no entry, hence the checks against end()
  // before printing.
  auto cold = recorder.seconds.find("BM_ModelsCold");
  auto single = recorder.seconds.find("BM_SlowestSingleListing");
  auto warm = recorder.seconds.find("BM_ModelsWarm");
  // Despite the name `seconds`, the map holds each figure in its benchmark's own unit:
  // microseconds here, milliseconds for the other two.
  if (warm != recorder.seconds.end()) std::printf("warm (cache hit): %.1f us per call\n", warm->second);
  // For example, 24 ms cold against 21 ms for the slowest single one gives 1.14; listings made one
  // after another would come near 20.
  if (cold != recorder.seconds.end() && single != recorder.seconds.end())
    std::printf("cold listing of %zu connections: %.2f ms, slowest single listing %.2f ms, ratio (smaller is better; aim "
                "<= 1.20, 1 means the listings ran fully side by side): %.2f\n",
                connections, cold->second, single->second, cold->second / single->second);
  benchmark::Shutdown();
  return 0;
}
