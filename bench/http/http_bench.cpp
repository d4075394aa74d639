// The HTTP client against plain libcurl with the same settings (buffer size,
// redirects, signals), both reading from one loopback server that runs in a
// process of its own:
// - a 50 MB and a 500 MB body: throughput and CPU per MB, the client's body
//   taken through a sink (and, for comparison, chunk by chunk);
// - 1 000 sequential small requests, against one reused easy handle.
// The sides take turns round after round; CPU is the whole process's (every
// runtime thread counts). Ratios come last.
//
// Every body comes on a connection of its own, and the bench and the server
// it forks run on two CPUs: where the scheduler puts the reading thread
// against the server's sending one swung a run by a third, and a kept
// connection kept one placement per side for the whole run.
#include <curl/curl.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/http/side_by_side.hpp"
#include "runtime/http_client.hpp"
#include "runtime/runtime.hpp"

namespace {

using halvane::bench::LoopbackServer;
using halvane::bench::ServerRequest;
using halvane::bench::Sides;
using halvane::runtime::HttpClient;
using halvane::runtime::HttpRequest;
using halvane::runtime::HttpResponse;
using halvane::runtime::Runtime;

constexpr int small_requests = 1000;

bool answer(int fd, const ServerRequest& request) {
  if (request.path.starts_with("/body/")) {
    halvane::bench::send_body(fd, std::stoul(request.path.substr(6)));
    return false;  // a fresh connection, and server thread, for the next body
  }
  return halvane::bench::write_all(fd,
                                   "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"
                                   "hello, world\n");
}

// A plain easy handle set up as the client sets up its own.
CURL* plain_handle() {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "halvane/0.1");
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  return easy;
}

// How the client's side takes the body: through a sink, as the streaming
// readers do (counted where plain libcurl counts it, in the write
// callback), or chunk by chunk.
enum class Reading { sink, chunks };

std::size_t client_get(Runtime& runtime, const HttpClient& client, const std::string& url, int times,
                       Reading reading = Reading::sink) {
  return runtime.block_on([&]() -> asio::awaitable<std::size_t> {
    std::size_t n = 0;
    const HttpResponse::BodySink sink = [&n](std::string_view piece) { n += piece.size(); };
    for (int i = 0; i < times; ++i) {
      auto response = co_await client.send(HttpRequest::get(url));
      if (reading == Reading::sink) {
        co_await response.read_into(sink);
      } else {
        while (auto chunk = co_await response.next_chunk()) n += chunk->size();
      }
    }
    co_return n;
  });
}

void check(std::size_t got, std::size_t wanted, const char* side) {
  if (got == wanted) return;
  std::fprintf(stderr, "%s: %zu bytes instead of %zu\n", side, got, wanted);
  std::exit(1);
}

struct BodyFigures {
  double throughput;  // ours / plain
  double cpu_per_mb;  // ours / plain
  double chunks_throughput, chunks_cpu_per_mb;  // the same, read with next_chunk()
};

BodyFigures bodies(Runtime& runtime, const HttpClient& client, CURL* easy, const std::string& base, std::size_t size,
                   int rounds) {
  const std::string url = base + "/body/" + std::to_string(size);
  // A turn reads the body often enough to come to 500 MB: a single 50 MB
  // read takes a few milliseconds, where the scheduler's moods swing it.
  const std::size_t reads = std::max<std::size_t>(1, 500'000'000 / size);
  const auto times = [reads](const auto& read) {
    return [reads, read] {
      for (std::size_t i = 0; i < reads; ++i) read();
    };
  };
  Sides sides;
  sides.add("HttpClient", times([&] { check(client_get(runtime, client, url, 1), size, "HttpClient"); }));
  sides.add("plain libcurl", times([&] { check(halvane::bench::plain_perform(easy, url), size, "plain libcurl"); }));
  sides.add("HttpClient, next_chunk", times([&] {
              check(client_get(runtime, client, url, 1, Reading::chunks), size, "HttpClient, next_chunk");
            }));
  sides.run(rounds);
  const double mb = static_cast<double>(size * reads) / 1e6;
  std::printf("-- %zu MB body, read %zu times a turn, %d rounds\n", size / 1000000, reads, rounds);
  sides.print("MB", mb);
  // Ratios taken within a round, then their median: a slow spell of the
  // machine lands on the sides of one round alike.
  auto ours = sides.median_ratio("HttpClient", "plain libcurl");
  auto chunks = sides.median_ratio("HttpClient, next_chunk", "plain libcurl");
  return {1 / ours.wall, ours.cpu, 1 / chunks.wall, chunks.cpu};
}

// The last two CPUs this process may use, for it and the server it forks;
// none when it may use fewer. Both sides run under the same two.
std::string pin_to_two_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return "";
  cpu_set_t two;
  CPU_ZERO(&two);
  std::string named;
  for (int cpu = CPU_SETSIZE - 1, picked = 0; cpu >= 0 && picked < 2; --cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &two);
    named = std::to_string(cpu) + (picked++ ? " and " + named : "");
  }
  return ::sched_setaffinity(0, sizeof two, &two) == 0 ? named : "";
}

}  // namespace

// http_bench [ROUNDS] [unpinned]: the sides in turns, figures last;
// `unpinned` leaves the CPUs to the scheduler.
// http_bench profile client|plain BYTES RUNS: one side alone reading a body
// of BYTES (0: the small answer), RUNS times, for strace or a profiler (no
// figures).
int main(int argc, char** argv) {
  const bool profiling = argc > 4 && std::string_view(argv[1]) == "profile";
  const bool unpinned = argc > 2 && std::string_view(argv[2]) == "unpinned";
  const std::string cpus = profiling || unpinned ? "" : pin_to_two_cpus();
  LoopbackServer server(&answer);  // before any thread exists
  int rounds = argc > 1 && !profiling ? std::atoi(argv[1]) : 11;
  if (!profiling)
    std::printf("-- %s\n", cpus.empty() ? "CPUs left to the scheduler" : ("on CPUs " + cpus + ", the server too").c_str());
  curl_global_init(CURL_GLOBAL_ALL);
  Runtime runtime;
  HttpClient client;
  CURL* easy = plain_handle();
  if (profiling) {
    // A size of 0 reads the 13-byte answer on a kept connection.
    const std::size_t wanted = std::stoul(argv[3]);
    const std::size_t size = wanted ? wanted : 13;
    const std::string url = server.url() + (wanted ? "/body/" + std::to_string(size) : "/small");
    for (int i = 0, runs = std::atoi(argv[4]); i < runs; ++i) {
      if (std::string_view(argv[2]) == "client")
        check(client_get(runtime, client, url, 1), size, "HttpClient");
      else
        check(halvane::bench::plain_perform(easy, url), size, "plain libcurl");
    }
    curl_easy_cleanup(easy);
    return 0;
  }

  auto fifty = bodies(runtime, client, easy, server.url(), 50'000'000, rounds);
  auto five_hundred = bodies(runtime, client, easy, server.url(), 500'000'000, std::max(3, rounds));

  const std::string small = server.url() + "/small";
  Sides sides;
  sides.add("HttpClient", [&] { check(client_get(runtime, client, small, small_requests), 13 * small_requests, "HttpClient"); });
  sides.add("plain libcurl (reused)", [&] {
    std::size_t n = 0;
    for (int i = 0; i < small_requests; ++i) n += halvane::bench::plain_perform(easy, small);
    check(n, 13 * small_requests, "plain libcurl");
  });
  sides.run(rounds);
  std::printf("-- %d sequential small requests, %d rounds\n", small_requests, rounds);
  sides.print("request", small_requests);
  auto ours = sides.cost("HttpClient"), plain = sides.cost("plain libcurl (reused)");

  curl_easy_cleanup(easy);
  std::printf("50 MB body: throughput %.2fx plain libcurl (aim >= 0.95), CPU per MB %.2fx (aim <= 1.1)\n",
              fifty.throughput, fifty.cpu_per_mb);
  std::printf("500 MB body: throughput %.2fx plain libcurl (aim >= 0.95), CPU per MB %.2fx (aim <= 1.1)\n",
              five_hundred.throughput, five_hundred.cpu_per_mb);
  std::printf("(read with next_chunk: 50 MB %.2fx, CPU per MB %.2fx; 500 MB %.2fx, CPU per MB %.2fx)\n",
              fifty.chunks_throughput, fifty.chunks_cpu_per_mb, five_hundred.chunks_throughput,
              five_hundred.chunks_cpu_per_mb);
  std::printf("1000 small requests: time %.2fx a reused easy handle (aim <= 1.2), CPU %.2fx\n", ours.wall / plain.wall,
              ours.cpu / plain.cpu);
  return 0;
}
