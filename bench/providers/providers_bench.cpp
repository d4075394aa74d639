// An OpenAI-compatible chat reply streamed through the provider as
// ChatEvents against the same bytes read by plain libcurl, both from one
// loopback server in a process of its own, in turns, round after round:
// - bulk: 10 000 events sent as fast as the socket takes them;
// - paced: 2 000 events, each in a packet of its own with a pause between,
//   as a model streams them.
// The figure is the whole process's CPU (every runtime thread counts) added
// per event over plain libcurl, as the median of the differences within a
// round; the parsing alone is measured in memory too.
#include <curl/curl.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "bench/http/side_by_side.hpp"
#include "providers/line_buffer.hpp"
#include "providers/openai_compat.hpp"
#include "providers/openai_stream.hpp"
#include "runtime/runtime.hpp"
#include "testing/fake_openai.hpp"

namespace {

using halvane::bench::LoopbackServer;
using halvane::bench::ServerRequest;
using halvane::bench::Sides;
using halvane::providers::OpenAiCompat;
using halvane::runtime::Runtime;
using halvane::types::ChatEvent;
namespace openai = halvane::testing::openai;

constexpr std::size_t bulk_events = 10000;
constexpr std::size_t paced_events = 2000;
long pace_ns = 150'000;  // a profile run may set another (under valgrind)

std::vector<std::string> stream_of(std::size_t events) {
  std::vector<std::string> stream;
  for (std::size_t i = 0; i + 3 < events; ++i)
    stream.push_back(i % 10 == 0 ? openai::reasoning("step " + std::to_string(i))
                                 : openai::content("word" + std::to_string(i) + " "));
  stream.push_back(openai::tool_fragment(0, "call_1", "read_file", "{\"path\":"));
  stream.push_back(openai::tool_fragment(0, std::nullopt, std::nullopt, "\"a.txt\"}"));
  stream.push_back(openai::usage(1200, 9997));
  stream.push_back(openai::done());
  return stream;
}

const std::vector<std::string>& bulk_stream() {
  static const auto s = stream_of(bulk_events);
  return s;
}
const std::vector<std::string>& paced_stream() {
  static const auto s = stream_of(paced_events);
  return s;
}

std::string joined(const std::vector<std::string>& events) {
  std::string body;
  for (const auto& e : events) body += e;
  return body;
}

char hex_digit(unsigned n) { return "0123456789abcdef"[n & 15]; }
std::string chunk_of(std::string_view data) {
  std::string size;
  for (std::size_t n = data.size(); n; n >>= 4) size.insert(size.begin(), hex_digit(static_cast<unsigned>(n)));
  return size + "\r\n" + std::string(data) + "\r\n";
}

// Chunked like a real service's reply: the bulk stream in one go, the paced
// one an event per chunk and packet.
bool answer(int fd, const ServerRequest& request) {
  const bool paced = request.path.starts_with("/paced/");
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  if (!halvane::bench::write_all(fd, head)) return false;
  if (!paced) {
    static const std::string body = chunk_of(joined(bulk_stream()));
    if (!halvane::bench::write_all(fd, body)) return false;
  } else {
    for (const auto& event : paced_stream()) {
      timespec pause{0, pace_ns};
      ::nanosleep(&pause, nullptr);
      if (!halvane::bench::write_all(fd, chunk_of(event))) return false;
    }
  }
  return halvane::bench::write_all(fd, "0\r\n\r\n");
}

halvane::types::ChatRequest request() {
  halvane::types::ChatRequest r;
  r.messages = {{halvane::types::Role::user, "write a lot", {}, {}, std::nullopt}};
  return r;
}

std::size_t provider_chat(Runtime& runtime, const OpenAiCompat& provider) {
  return runtime.block_on([&]() -> asio::awaitable<std::size_t> {
    auto [tx, rx] = halvane::runtime::channel<ChatEvent>(512);
    auto executor = co_await asio::this_coro::executor;
    auto task = halvane::runtime::spawn(executor, provider.chat("m", request(), std::move(tx)));
    std::size_t n = 0;
    // Read as the engine's forwarding reads a step's queue.
    for (;;) {
      std::optional<ChatEvent> e = rx.try_recv();
      if (!e) e = co_await rx.recv();
      if (!e) break;
      ++n;
    }
    co_await task.join();
    co_return n;
  });
}

void check(std::size_t got, std::size_t wanted, const char* side) {
  if (got == wanted) return;
  std::fprintf(stderr, "%s: %zu instead of %zu\n", side, got, wanted);
  std::exit(1);
}

// CPU per event the provider adds over plain libcurl, in µs.
double added_per_event(Runtime& runtime, CURL* easy, const std::string& base, const char* kind, std::size_t events,
                       int rounds) {
  auto provider = OpenAiCompat::create("bench", "Bench", base + "/" + kind + "/v1", std::nullopt);
  const std::string url = base + "/" + kind + "/v1/chat/completions";
  const std::size_t bytes = joined(stream_of(events)).size();
  Sides sides;
  // Every data line but the second tool fragment, usage and [DONE] is an
  // event, plus the tool call and "done".
  sides.add("provider", [&] { check(provider_chat(runtime, *provider), events - 1, "provider"); });
  sides.add("plain libcurl", [&] { check(halvane::bench::plain_perform(easy, url), bytes, "plain libcurl"); });
  sides.run(rounds);
  std::printf("-- %s stream, %zu events, %d rounds\n", kind, events, rounds);
  sides.print("event", static_cast<double>(events));
  return sides.median_cpu_difference("provider", "plain libcurl") / static_cast<double>(events) * 1e6;
}

// The bulk stream split into 16 KiB pieces and read in memory: what the
// provider's own reading costs without the network and the event queue.
double parse_only_ns() {
  const std::string body = joined(bulk_stream());
  auto run = [&] {
    halvane::sse::LineBuffer lines;
    halvane::providers::openai_compat::StreamReader reader;
    std::vector<halvane::providers::openai_compat::StreamReader::Text> texts;
    std::size_t n = 0;
    for (std::size_t at = 0; at < body.size(); at += 16 << 10) {
      lines.push(std::string_view(body).substr(at, 16 << 10));
      while (auto line = lines.next()) {
        texts.clear();
        reader.line(*line, texts);
        n += texts.size();
      }
    }
    n += reader.calls().size();
    if (n == 0) std::exit(1);
  };
  std::vector<double> cpu;
  for (int i = 0; i < 15; ++i) cpu.push_back(halvane::bench::measure(run).cpu);
  return halvane::bench::median(cpu) / static_cast<double>(bulk_events) * 1e9;
}

// One side alone, `runs` times, for a profiler or strace to look at (no
// figures printed).
int profile(Runtime& runtime, CURL* easy, const std::string& base, std::string_view side, const char* kind,
            int runs) {
  const std::size_t events = std::string_view(kind) == "paced" ? paced_events : bulk_events;
  auto provider = OpenAiCompat::create("bench", "Bench", base + "/" + kind + "/v1", std::nullopt);
  const std::string url = base + "/" + kind + "/v1/chat/completions";
  const std::size_t bytes = joined(stream_of(events)).size();
  for (int i = 0; i < runs; ++i) {
    if (side == "provider")
      check(provider_chat(runtime, *provider), events - 1, "provider");
    else
      check(halvane::bench::plain_perform(easy, url), bytes, "plain libcurl");
  }
  return 0;
}

}  // namespace

// providers_bench [ROUNDS]: both sides in turns, figures last.
// providers_bench profile provider|plain bulk|paced RUNS [PACE_US]: one side
// alone.
int main(int argc, char** argv) {
  const bool profiling = argc > 4 && std::string_view(argv[1]) == "profile";
  if (profiling && argc > 5) pace_ns = std::atol(argv[5]) * 1000;
  LoopbackServer server(&answer);  // before any thread exists
  int rounds = argc > 1 && !profiling ? std::atoi(argv[1]) : 11;
  curl_global_init(CURL_GLOBAL_ALL);
  Runtime runtime;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
  if (profiling) {
    int status = profile(runtime, easy, server.url(), argv[2], argv[3], std::atoi(argv[4]));
    curl_easy_cleanup(easy);
    return status;
  }

  const double parse_ns = parse_only_ns();
  const double bulk = added_per_event(runtime, easy, server.url(), "bulk", bulk_events, rounds);
  // A paced round is half a second of mostly sleeping, where a few busy
  // moments of the machine swing the figure: as many rounds as bulk ones.
  const double paced = added_per_event(runtime, easy, server.url(), "paced", paced_events, std::max(3, rounds));
  curl_easy_cleanup(easy);

  std::printf("parsing alone (in memory): %.0f ns per event\n", parse_ns);
  std::printf("bulk stream: %.2f us CPU per event over plain libcurl (aim <= 1)\n", bulk);
  std::printf("paced stream: %.2f us CPU per event over plain libcurl (aim <= 5)\n", paced);
  return 0;
}
