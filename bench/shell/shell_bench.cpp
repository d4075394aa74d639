// Chat events from the engine's queue to an HTTP client of halvane-http:
// events per second on one stream and over 100 concurrent streams, and the
// latency each event adds on its way (one event in flight at a time, so no
// backlog is counted). Beside it in the same run, the anchor: the same
// events through the stream queue alone into a consumer that drops them.
// The ratio of the HTTP rate to the queue rate is printed last.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "desktop/http/server.hpp"
#include "desktop/shell/streams.hpp"
#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "engine/operations.hpp"
#include "providers/provider.hpp"
#include "providers/registry.hpp"
#include "runtime/runtime.hpp"
#include "testing/memory_secret_store.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace halvane;
using Steady = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

// What the client has received, for the paced latency run.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  long count = 0;
  void bump() {
    {
      std::lock_guard lock(mutex);
      ++count;
    }
    cv.notify_all();
  }
  void wait_for(long n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return count >= n; });
  }
};

// Streams that failed; any makes the bench fail, since a lost stream is a
// lost reply and its numbers would flatter.
std::atomic<int> failed_streams{0};

// Streams one POST and calls `each` with every event's text.
long read_stream(std::uint16_t port, const std::string& token, const std::string& chat,
                 const std::function<void(const std::string&)>& each) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(300));
  // The server's accept queue is short; a hundred clients at once retry.
  c.set_connection_timeout(std::chrono::seconds(30));
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/chats/" + chat + "/send";
  req.headers = {{"Authorization", "Bearer " + token}};
  req.body = R"({"content":"go","images":[],"files":[],"pinned":null})";
  req.set_header("Content-Type", "application/json");
  std::string buffer;
  long events = 0;
  req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
    buffer.append(data, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer.data() + start, nl - start);
      if (line.substr(0, 6) != "data: ") continue;
      ++events;
      if (each) each(std::string(line.substr(6)));
    }
    buffer.erase(0, start);
    return true;
  };
  httplib::Response res;
  httplib::Error err;
  if (!c.send(req, res, err) || res.status != 200) {
    ++failed_streams;
    std::fprintf(stderr, "stream failed: %s, status %d %s\n", httplib::to_string(err).c_str(), res.status,
                 res.body.c_str());
  }
  return events;
}

// What the bench's provider streams: `per_stream` deltas stamped with the
// time they leave, one at a time once the client saw the last when paced.
struct Counts {
  std::atomic<long> per_stream{0};
  std::atomic<bool> paced{false};
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

class StampProvider final : public providers::Provider {
 public:
  explicit StampProvider(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
  const std::string& id() const override { return id_; }
  types::ProviderKind kind() const override { return types::ProviderKind::open_ai_compat; }
  const std::string& label() const override { return id_; }
  asio::awaitable<types::ProviderStatus> health_impl() const override {
    types::ProviderStatus status;
    status.online = true;
    co_return status;
  }
  asio::awaitable<std::vector<types::ModelInfo>> models_impl() const override {
    types::ModelInfo m;
    m.model_ref = {id_, "stamp"};
    m.display_name = "stamp";
    co_return std::vector<types::ModelInfo>{m};
  }
  asio::awaitable<void> chat_impl(std::string, types::ChatRequest, providers::EventSender out) const override {
    auto counts = counts_;
    long n = counts->per_stream.load();
    for (long i = 0; i < n; ++i) {
      types::ChatEvent ev = types::ChatEvent::Delta{std::to_string(now_ns())};
      co_await out.send(std::move(ev));
      if (counts->paced.load()) {
        auto seen = counts->seen;
        auto wait = [seen, i] { seen->wait_for(i + 1); };
        co_await runtime::blocking(std::move(wait));
      }
    }
  }

 private:
  std::string id_ = "bench";
  std::shared_ptr<Counts> counts_;
};

// The turn "send" runs, in a coroutine that holds the engine handle.
asio::awaitable<void> send_go(engine::Engine e, std::string chat, engine::ops::EventSender out) {
  std::vector<std::string> images;
  std::vector<engine::Attachment> files;
  co_await e.send(std::move(chat), "go", std::move(images), std::move(files), std::nullopt, std::move(out));
}

}  // namespace

int main() {
  runtime::Runtime rt;
  testing::TempDir dir("shell-bench");
  store::Store::open(dir / "router.db").put_text("providers", "[]");
  auto secrets = std::make_shared<testing::MemorySecretStore>();
  auto state = std::make_shared<shell::AppState>();
  engine::EngineOptions options;
  options.workspaces_root = dir / "Agents";
  auto data = dir.path();
  state->engine = rt.block_on([data, secrets, options]() { return engine::Engine::open(data, std::nullopt, secrets, options); });
  state->executor = rt.executor();

  auto counts = std::make_shared<Counts>();
  // The real turn runs on a provider of its own that streams the stamps.
  rt.block_on([e = state->engine, counts]() -> asio::awaitable<void> {
    auto registry = co_await e.inner().registry.write();
    *registry = std::make_shared<const providers::Registry>(
        std::vector<providers::ProviderPtr>{std::make_shared<StampProvider>(counts)});
  });
  std::atomic<long>& per_stream = counts->per_stream;
  std::atomic<bool>& paced = counts->paced;
  auto seen = counts->seen;

  http::ServerOptions server_options;
  server_options.token = "bench";
  http::Server server(state, server_options);
  server.start();
  std::string chat = rt.block_on([state]() { return engine::ops::new_chat(state->engine, std::nullopt); });

  // Anchor: the stream queue alone, into a consumer that drops each event.
  const long single = 200000;
  double queue_rate = 0;
  {
    per_stream = single;
    auto channel_ends = std::make_shared<std::promise<void>>();
    struct End {
      explicit End(std::shared_ptr<std::promise<void>> promise) : p(std::move(promise)) {}
      End(const End&) = delete;
      End& operator=(const End&) = delete;
      ~End() { p->set_value(); }
      std::shared_ptr<std::promise<void>> p;
    };
    auto end = std::make_shared<End>(channel_ends);
    auto start = Steady::now();
    shell::spawn_stream(state, 1u << 30, [end](std::string) -> asio::awaitable<bool> { co_return true; },
                        [chat](engine::Engine e, engine::ops::EventSender out) { return send_go(e, chat, out); });
    end.reset();
    channel_ends->get_future().get();
    queue_rate = single / std::chrono::duration<double>(Steady::now() - start).count();
  }

  // One stream over HTTP.
  per_stream = single;
  auto start = Steady::now();
  long got = read_stream(server.port(), "bench", chat, {});
  double http_rate = got / std::chrono::duration<double>(Steady::now() - start).count();

  // Added latency, one event in flight.
  const long paced_events = 5000;
  per_stream = paced_events;
  paced = true;
  std::vector<double> latencies;
  latencies.reserve(paced_events);
  read_stream(server.port(), "bench", chat, [&](const std::string& json) {
    // Only the deltas carry a stamp; the turn's other events pass by.
    auto marker = json.find("\"text\":\"");
    if (marker == std::string::npos) return;
    long long stamp = std::stoll(json.substr(marker + 8));
    latencies.push_back((now_ns() - stamp) / 1000.0);
    seen->bump();
  });
  paced = false;
  std::sort(latencies.begin(), latencies.end());
  double p50 = latencies[latencies.size() / 2];
  double p99 = latencies[latencies.size() * 99 / 100];

  // 100 concurrent streams.
  const int streams = 100;
  per_stream = 2000;
  std::atomic<long> total{0};
  std::atomic<int> incomplete{0};
  start = Steady::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < streams; ++i)
    clients.emplace_back([&] {
      // Every stream carries all its deltas and ends with "done"; the turn's
      // other events (routing, title) come along and are counted in the rate.
      long deltas = 0;
      bool done = false;
      total += read_stream(server.port(), "bench", chat, [&](const std::string& json) {
        if (json.find("\"text\":\"") != std::string::npos) ++deltas;
        if (json.starts_with("{\"type\":\"done\"")) done = true;
      });
      if (deltas != per_stream.load() || !done) ++incomplete;
    });
  for (auto& t : clients) t.join();
  if (incomplete > 0) {
    std::fprintf(stderr, "%d of %d streams lacked deltas or their \"done\"\n", incomplete.load(), streams);
    if (failed_streams == 0) failed_streams += incomplete.load();
  }
  double concurrent_rate = total / std::chrono::duration<double>(Steady::now() - start).count();

  server.stop();
  std::printf("stream queue alone (anchor):      %12.0f events/s\n", queue_rate);
  std::printf("one HTTP stream:                  %12.0f events/s (aim >= 100000)\n", http_rate);
  std::printf("%d concurrent HTTP streams:       %12.0f events/s in all (%ld events)\n", streams, concurrent_rate,
              total.load());
  std::printf("added latency queue to client:    p50 %.0f us, p99 %.0f us (aim p99 <= 1000 us)\n", p50, p99);
  std::printf("ratio events/s of one HTTP stream / the queue alone (larger is better; 1 means HTTP costs nothing "
              "over the queue): %.3f\n", http_rate / queue_rate);
  if (failed_streams > 0) {
    std::fprintf(stderr, "%d streams failed\n", failed_streams.load());
    return 1;
  }
  return 0;
}
