// Markdown to .docx for a 1 MB Markdown document: documents/s and MB/s of
// Markdown read. After the Google Benchmark runs it converts the same file
// with pandoc (Debian's, when installed) in the same run and prints the
// ratio ours / pandoc last.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Documents per second of ours, writing each to a file, over about a second.
double ours_per_second(const TempDir& dir) {
  auto start = std::chrono::steady_clock::now();
  int docs = 0;
  while (docs < 3 || seconds_since(start) < 1.0) {
    docx::build(args(), dir / "ours.docx");
    ++docs;
  }
  return docs / seconds_since(start);
}

// Documents per second of pandoc on the same file, or a negative number.
double pandoc_per_second(const TempDir& dir) {
  std::string in = (dir / "in.md").string();
  std::ofstream(in, std::ios::binary) << markdown();
  std::string cmd = "pandoc -f gfm -t docx -o '" + (dir / "pandoc.docx").string() + "' '" + in + "' 2>/dev/null";
  auto start = std::chrono::steady_clock::now();
  int docs = 0;
  while (docs < 2 || (docs < 10 && seconds_since(start) < 5.0)) {
    int status = std::system(cmd.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    ++docs;
  }
  return docs / seconds_since(start);
}

void compare() {
  TempDir dir("office-bench");
  const double mb = static_cast<double>(markdown().size()) / 1e6;
  const double ours = ours_per_second(dir);
  const double pandoc = pandoc_per_second(dir);
  std::printf("\nMarkdown to .docx, one %.2f MB document, written to a file\n", mb);
  std::printf("%-8s %10s %10s\n", "", "docs/s", "MB/s");
  std::printf("%-8s %10.2f %10.2f\n", "ours", ours, ours * mb);
  if (pandoc > 0) {
    std::printf("%-8s %10.2f %10.2f\n", "pandoc", pandoc, pandoc * mb);
    std::printf("ratio ours / pandoc: %.1fx\n", ours / pandoc);
  } else {
    std::printf("%-8s %10s %10s\npandoc not installed (apt-get install pandoc): ratio n/a\n", "pandoc", "n/a",
                "n/a");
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
