// The page's calls into the back end through the bridge, in a real
// WebKitGTK view under a private X server: invoke round trips (p50, p99)
// and channel messages per second into the page. Beside them in the same
// run, the anchor: a plain webkit_web_view_evaluate_javascript round trip
// from the native side. The ratio of the bridge's p50 to the anchor's p50
// is printed last.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/desktop/test_display.hpp"
#include "testing/desktop/test_xvfb.hpp"

namespace {

using namespace halvane::framework;
using Steady = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Native side: evaluate a trivial script and wait for its answer, one at a time.
std::vector<double> evaluate_round_trips(WebKitWebView* view, int n) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    bool done = false;
    auto start = Steady::now();
    webkit_web_view_evaluate_javascript(
        view, "1", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (v) g_object_unref(v);
          *static_cast<bool*>(data) = true;
        },
        &done);
    while (!done) g_main_context_iteration(nullptr, TRUE);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
  }
  return us;
}

}  // namespace

int main() {
  test::Xvfb server;
  test::WindowFixture f;
  // Each call's arrival is stamped natively: the gap between two arrivals
  // is one whole round trip (answer into the page, next call out of it).
  std::vector<Steady::time_point> arrivals;
  auto commands = f.options.commands;
  f.options.commands = [&](Call c) -> bool {
    if (c.name != "tick") return commands(std::move(c));
    arrivals.push_back(Steady::now());
    c.reply.ok(nullptr);
    return true;
  };
  f.open();

  constexpr int rounds = 2000;
  constexpr int messages = 200000;

  // Warm both paths first.
  f.js("const b = window.__HALVANE_BRIDGE__; for (let i = 0; i < 200; ++i) await b.invoke('tick', {i});");
  evaluate_round_trips(f.view, 200);

  arrivals.clear();
  f.js(R"(
    const b = window.__HALVANE_BRIDGE__;
    for (let i = 0; i <= )" +
       std::to_string(rounds) + R"(; ++i) await b.invoke('tick', {streamId: i, chatId: 'c1'});)");
  std::vector<double> bridge_us;
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    bridge_us.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
  std::vector<double> eval_us = evaluate_round_trips(f.view, rounds);

  auto channel = f.js(R"(
    const b = window.__HALVANE_BRIDGE__;
    let got = 0, done;
    const all = new Promise((r) => { done = r; });
    const id = b.channel(() => { if (++got === )" +
                      std::to_string(messages) + R"() done(); });
    const t = performance.now();
    await b.invoke('stream', {n: )" +
                      std::to_string(messages) + R"(, onEvent: b.marker(id)});
    await all;
    return (performance.now() - t) / 1000;)");
  double seconds = channel.get<double>();

  std::printf("bridge invoke round trip: p50 %.1f us, p99 %.1f us (%d calls)\n", percentile(bridge_us, 0.5),
              percentile(bridge_us, 0.99), rounds);
  std::printf("evaluate_javascript round trip: p50 %.1f us, p99 %.1f us (%d calls)\n", percentile(eval_us, 0.5),
              percentile(eval_us, 0.99), rounds);
  std::printf("channel into the page: %.0f messages/s (%d chat-event-sized messages)\n", messages / seconds, messages);
  std::printf("ratio bridge p50 / evaluate_javascript p50 (smaller is better; 1 is as fast as a bare round trip): "
              "%.2f\n",
              percentile(bridge_us, 0.5) / percentile(eval_us, 0.5));
  return 0;
}
