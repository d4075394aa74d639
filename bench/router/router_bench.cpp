// One routing decision over 300 routable models, without a classifier: the
// plain path (eligibility and a full ranking of the model list as given),
// the table path (features worked out when the list changed, the best four
// picked), and the table path awaited as the engine awaits it. The sides run
// interleaved, round after round, and each reports its median round; the
// awaited side runs its decisions in one coroutine, so no per-call harness
// (futures, io_context restarts) is counted. Last line: the table route's
// time per decision against the 20 µs aim.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "router/router.hpp"

namespace {

using namespace halvane;
using Clock = std::chrono::steady_clock;

// A spread of names that exercises every tier and bonus pattern.
const char* const kNames[] = {"llama3.1:8b",      "qwen2.5-coder:32b", "deepseek-r1:70b", "claude-opus-4",
                              "claude-sonnet-4",  "claude-haiku-4",    "gpt-4o-mini",     "gpt-5",
                              "o3-pro",           "gemini-2.5-flash",  "nous-hermes-2",   "mistral-small",
                              "devstral-small",   "codestral-latest",  "phi-4-mini",      "grok-3"};

std::vector<types::ModelInfo> models(std::size_t n) {
  std::vector<types::ModelInfo> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    types::ModelInfo m;
    m.model_ref.provider_id = "conn-" + std::to_string(i % 7);
    m.model_ref.model = std::string(kNames[i % std::size(kNames)]) + "-v" + std::to_string(i);
    m.display_name = m.model_ref.model;
    m.caps.vision = i % 3 != 0;
    m.caps.tools = i % 5 != 0;
    if (i % 4 == 0) m.caps.context_len = 8192;
    m.locality = static_cast<types::Locality>(i % 3);
    if (i % 2 == 0) m.params_b = static_cast<float>(1 + i % 120);
    m.loaded = i % 11 == 0;
    out.push_back(std::move(m));
  }
  return out;
}

types::ChatRequest request() {
  types::ChatRequest r;
  types::ChatMessage system;
  system.role = types::Role::system;
  system.content = std::string(2000, 's');
  types::ChatMessage user;
  user.role = types::Role::user;
  user.content = "Refactor this function so that it handles empty input and explain the change.";
  r.messages = {system, user};
  return r;
}

types::Settings settings() {
  types::Settings s;
  s.disabled_models.insert("conn-3/gpt-5-v7");
  s.category_preferences[types::Category::general] = {"conn-1/claude-opus-4-v3", "conn-2/o3-pro-v8"};
  return s;
}

volatile std::size_t sink = 0;

struct Side {
  const char* name;
  // Runs `n` decisions.
  std::function<void(int n)> run;
  std::vector<double> ns_per_op;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const auto all = models(300);
  const auto req = request();
  const auto s = settings();
  const router::Router r;
  const router::ModelTable table(all);
  asio::io_context io;

  std::vector<Side> sides;
  sides.push_back({"plain route (sync, full ranking)", [&](int n) {
                     for (int i = 0; i < n; ++i) {
                       auto c = router::Router::candidates(req, all, s);
                       sink = sink + r.decide(c.eligible, std::nullopt, s).fallbacks.size();
                     }
                   }, {}});
  sides.push_back({"table route (sync, best four)", [&](int n) {
                     for (int i = 0; i < n; ++i) {
                       auto c = router::Router::candidates(req, table, s);
                       sink = sink + r.decide(table, c.eligible, std::nullopt, s).fallbacks.size();
                     }
                   }, {}});
  sides.push_back({"table route (awaited)", [&](int n) {
                     auto loop = [&, n]() -> asio::awaitable<void> {
                       for (int i = 0; i < n; ++i) {
                         types::RouteDecision d = co_await r.route(req, table, s);
                         sink = sink + d.fallbacks.size();
                       }
                     };
                     asio::co_spawn(io, loop(), asio::detached);
                     io.restart();
                     io.run();
                   }, {}});
  sides.push_back({"table build (once per list change)", [&](int n) {
                     for (int i = 0; i < n; ++i) sink = sink + router::ModelTable(all).features().size();
                   }, {}});

  // "router_bench profile": the awaited table route alone, for a profiler.
  if (argc > 1 && std::string(argv[1]) == "profile") {
    sides[2].run(200000);
    return 0;
  }
  const int per_round = 200;
  for (auto& side : sides) side.run(per_round);  // warm up
  for (int round = 0; round < 41; ++round) {
    for (auto& side : sides) {
      auto start = Clock::now();
      side.run(per_round);
      double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      side.ns_per_op.push_back(ns / per_round);
    }
  }

  // Both paths must agree, or the figures compare different work.
  auto c = router::Router::candidates(req, table, s);
  auto p = router::Router::candidates(req, all, s);
  if (r.decide(table, c.eligible, std::nullopt, s) != r.decide(p.eligible, std::nullopt, s)) {
    std::printf("the two paths decided differently\n");
    return 1;
  }

  for (const auto& side : sides) std::printf("%-40s %9.2f us per decision\n", side.name, median(side.ns_per_op) / 1000);
  const double plain = median(sides[0].ns_per_op), awaited = median(sides[2].ns_per_op);
  std::printf("table route vs plain route: %.3fx the time\n", awaited / plain);
  std::printf("ratio awaited table route %.2f us / 20 us aim (smaller is better; at most 1 meets the aim): %.3f\n", awaited / 1000, awaited / 20000);
  return 0;
}
