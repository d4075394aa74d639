// Markdown to .docx for a 1 MB Markdown document: documents/s and MB/s of
// Markdown read, in memory and to a file. After the Google Benchmark runs
// it compares like with like against pandoc (Debian's; scripts/setup
// installs it): each side a whole process that reads the Markdown file and
// writes the .docx (ours is this program run again with `--convert IN
// OUT`), the sides taking turns round after round, each figure the median
// round. Last line: pandoc's time over ours (larger is better; above 1 ours
// is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/common/process.hpp"

#include "testing/temp_dir.hpp"
#include "tools/office/docx.hpp"

namespace {

namespace docx = halvane::office::docx;
using halvane::testing::TempDir;

// A document of every construct the writer handles, about 1 MB.
const std::string& markdown() {
  static const std::string text = [] {
    std::string md;
    for (int section = 0; md.size() < 1'000'000; ++section) {
      std::string n = std::to_string(section);
      md += "# Section " + n + "\n\n";
      md += "Plain text with **bold**, *italic*, ~~struck~~ and `inline code`, and a "
            "[link](https://example.org/page?id=" + n + "&ref=bench) in a paragraph that goes on "
            "for a while so that the paragraph is of a usual length for a report.\nA soft break, "
            "then more text with <escapes> & \"quotes\".\n\n";
      md += "## Lists\n\n- first item\n- second item with **bold**\n  - nested item\n- [x] done task\n"
            "- [ ] open task\n\n1. one\n2. two\n3. three\n\n";
      md += "> A quoted paragraph of some length, with *emphasis* inside it.\n\n";
      md += "```cpp\nint main() {\n  return " + n + ";\n}\n```\n\n";
      md += "| Name | Value | Note |\n|---|---|---|\n| alpha | 1 | first |\n| beta | 2 | **second** |\n"
            "| gamma | 3 | third |\n\n";
      if (section % 10 == 9) md += "---\n\n";
    }
    return md;
  }();
  return text;
}

const nlohmann::json& args() {
  static const nlohmann::json value = {{"markdown", markdown()}, {"title", "Benchmark"}};
  return value;
}

void BM_ConvertInMemory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(halvane::office::package_bytes(docx::convert(args()).parts));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * markdown().size()));
}

void BM_BuildToFile(benchmark::State& state) {
  TempDir dir("office-bench");
  for (auto _ : state) benchmark::DoNotOptimize(docx::build(args(), dir / "out.docx"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * markdown().size()));
}

// The process side of ours: the Markdown file in, the .docx out.
int convert(const char* in_path, const char* out_path) {
  std::ifstream in(in_path, std::ios::binary);
  if (!in) return 1;
  std::string md((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  docx::build({{"markdown", std::move(md)}, {"title", "Benchmark"}}, std::filesystem::path(out_path));
  return 0;
}

void compare() {
  using halvane::bench::median;
  using halvane::bench::run_process;
  TempDir dir("office-bench");
  const double mb = static_cast<double>(markdown().size()) / 1e6;
  const std::string in = (dir / "in.md").string();
  std::ofstream(in, std::ios::binary) << markdown();
  const std::vector<std::string> ours_argv = {"/proc/self/exe", "--convert", in, (dir / "ours.docx").string()};
  const std::vector<std::string> pandoc_argv = {"pandoc", "-f", "gfm", "-t", "docx", "-o",
                                                (dir / "pandoc.docx").string(), in};
  constexpr int rounds = 5;
  std::vector<double> ours, pandoc;
  bool have_pandoc = true;
  for (int round = 0; round < rounds; ++round) {
    const double t = run_process(ours_argv);
    if (t < 0) {
      std::printf("our converter process failed\n");
      std::exit(1);
    }
    ours.push_back(t);
    if (!have_pandoc) continue;
    const double p = run_process(pandoc_argv);
    if (p < 0)
      have_pandoc = false;
    else
      pandoc.push_back(p);
  }
  std::printf("\nMarkdown to .docx, one %.2f MB document, file to file, whole process, median of %d rounds\n", mb,
              rounds);
  std::printf("%-8s %10s %10s\n", "", "seconds", "MB/s");
  std::printf("%-8s %10.3f %10.2f\n", "ours", median(ours), mb / median(ours));
  if (have_pandoc) {
    std::printf("%-8s %10.3f %10.2f\n", "pandoc", median(pandoc), mb / median(pandoc));
    std::printf("ratio pandoc's time / ours, process to process (larger is better; above 1 ours is faster): %.1fx\n",
                median(pandoc) / median(ours));
  } else {
    std::printf("%-8s %10s %10s\npandoc not installed (scripts/setup installs it): ratio n/a\n", "pandoc", "n/a",
                "n/a");
  }
}

}  // namespace

BENCHMARK(BM_ConvertInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildToFile)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--convert") return convert(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare();
  return 0;
}
