// A 200-slide deck with bullets, tables, images and notes, written through
// the presentation writer: decks/s in memory and to a file. After the Google
// Benchmark runs it writes the same content with pptxgenjs (see
// pptxgenjs_setup; folder from $HALVANE_PPTXGENJS or
// ~/.cache/halvane/pptxgenjs) in the same run, in process against in
// process: each side counts the decks it writes to a file for about a
// second after its start-up, the sides taking turns over three rounds, each
// figure the median round. Last line: our decks/s over pptxgenjs's (larger
// is better; above 1 ours is faster).
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/process.hpp"
#include "testing/png.hpp"
#include "testing/temp_dir.hpp"
#include "tools/local_tools.hpp"
#include "tools/office/pptx.hpp"

namespace {

namespace fs = std::filesystem;
namespace pptx = halvane::office::pptx;
using halvane::testing::TempDir;
using nlohmann::json;

constexpr int slide_count = 200;
constexpr int image_count = 10;

// Every fourth slide a table, every fourth an image beside bullets, the rest
// bullets with a nested level; notes on every fifth.
json deck_args() {
  json slides = json::array();
  slides.push_back({{"title", "Benchmark deck"}, {"subtitle", "Two hundred slides"}});
  for (int n = 2; n <= slide_count; ++n) {
    std::string k = std::to_string(n);
    json s = {{"title", "Slide " + k + ": results & **next** steps"}};
    if (n % 4 == 0) {
      json rows = {{"Region", "Q1", "Q2", "Change"}};
      for (int r = 0; r < 6; ++r) rows.push_back({"Region " + std::to_string(r), 100 + r * n, 120.5 + r, "+" + k + "%"});
      s["rows"] = rows;
    } else if (n % 4 == 1) {
      s["image"] = "img/pic" + std::to_string(n % image_count) + ".png";
      s["bullets"] = {"What the chart shows", "  Growth in every region", "Next steps"};
    } else {
      s["bullets"] = {"A first point of usual length for a slide like this one",
                      "A second point with **bold** words in it",
                      "  A nested detail under the second point",
                      "  Another nested detail with <markup> & ampersands",
                      "A third point that closes the list",
                      "A fourth point, for good measure"};
    }
    if (n % 5 == 0) s["notes"] = "Speaker notes for slide " + k + ".\nSecond line of the notes.";
    slides.push_back(s);
  }
  return {{"slides", slides}};
}

struct Workspace {
  TempDir dir{"pptx-bench"};
  std::shared_ptr<halvane::tools::LocalTools> tools;
  json args = deck_args();
  Workspace() {
    for (int i = 0; i < image_count; ++i)
      dir.write("img/pic" + std::to_string(i) + ".png",
                halvane::testing::png(320, 180, [i](std::uint32_t x, std::uint32_t y) {
                  return halvane::testing::Rgb{static_cast<std::uint8_t>(x * 7 + i), static_cast<std::uint8_t>(y * 3),
                                               static_cast<std::uint8_t>((x ^ y) + i * 20)};
                }));
    tools = halvane::tools::LocalTools::create(dir.path(), true, false);
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_ConvertInMemory(benchmark::State& state) {
  Workspace& w = workspace();
  pptx::Images images = pptx::workspace_images(*w.tools);
  for (auto _ : state)
    benchmark::DoNotOptimize(halvane::office::package_bytes(pptx::package_parts(pptx::convert(w.args, images).deck)));
}

void BM_BuildToFile(benchmark::State& state) {
  Workspace& w = workspace();
  pptx::Images images = pptx::workspace_images(*w.tools);
  for (auto _ : state) benchmark::DoNotOptimize(pptx::build(w.args, w.dir / "out.pptx", images));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double ours_per_second() {
  Workspace& w = workspace();
  pptx::Images images = pptx::workspace_images(*w.tools);
  pptx::build(w.args, w.dir / "ours.pptx", images);
  auto start = std::chrono::steady_clock::now();
  int decks = 0;
  while (decks < 3 || seconds_since(start) < 1.0) {
    pptx::build(w.args, w.dir / "ours.pptx", images);
    ++decks;
  }
  return decks / seconds_since(start);
}

// Decks per second of pptxgenjs, or a negative number when it is missing.
double pptxgenjs_per_second() {
  const char* env = std::getenv("HALVANE_PPTXGENJS");
  const char* home = std::getenv("HOME");
  fs::path dir = env ? env : fs::path(home ? home : "/tmp") / ".cache/halvane/pptxgenjs";
  if (!fs::exists(dir / "node_modules/pptxgenjs")) return -1;
  Workspace& w = workspace();
  std::ofstream(w.dir / "deck.json") << w.args.dump();
  std::string cmd = "node '" HALVANE_SOURCE_DIR "/bench/office/pptxgenjs_write.js' '" + dir.string() + "' '" +
                    (w.dir / "deck.json").string() + "' '" + (w.dir / "theirs.pptx").string() + "' 1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  try {
    return json::parse(out).at("decks_per_second").get<double>();
  } catch (const std::exception&) {
    return -1;
  }
}

void compare() {
  constexpr int rounds = 3;
  std::vector<double> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(ours_per_second());
    if (round == 0 || !theirs.empty()) {
      const double t = pptxgenjs_per_second();
      if (t > 0) theirs.push_back(t);
    }
  }
  std::printf("\n%d-slide deck with bullets, tables, images and notes, written to a file; median of %d rounds\n",
              slide_count, rounds);
  std::printf("%-10s %10s\n", "", "decks/s");
  std::printf("%-10s %10.2f\n", "ours", halvane::bench::median(ours));
  if (!theirs.empty()) {
    std::printf("%-10s %10.2f\n", "pptxgenjs", halvane::bench::median(theirs));
    std::printf("ratio our decks/s / pptxgenjs's, in process (larger is better; above 1 ours is faster): %.1fx\n",
                halvane::bench::median(ours) / halvane::bench::median(theirs));
  } else {
    std::printf("%-10s %10s\npptxgenjs not installed (bench/office/pptxgenjs_setup): ratio n/a\n", "pptxgenjs", "n/a");
  }
}

}  // namespace

BENCHMARK(BM_ConvertInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildToFile)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare();
  return 0;
}
