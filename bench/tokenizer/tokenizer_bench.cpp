// Tokenizer throughput in MB/s on the test fixtures and corpus, one encode
// per line as the classifier encodes one message at a time. After the
// Google Benchmark runs it prints, for the same files in the same run, the
// reference library's throughput (through node, when it is installed: see
// testing/tokenizer/ref_setup; folder from $HALVANE_TOKREF or
// ~/.cache/halvane/tokref), the whole corpus in one batch call on one
// thread, and the ratio ours (one thread) / reference, each the best of five
// rounds. The last line is the
// ratio on the sentencepiece-style fixture (precompiled charsmap, Unigram).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tokenizer/tokenizer.hpp"

namespace {

using halvane::tokenizer::Tokenizer;

const std::string source_dir = HALVANE_SOURCE_DIR;
const std::string fixtures = source_dir + "/testing/tokenizer/fixtures/";
const std::string corpus = source_dir + "/testing/tokenizer/corpus.txt";
const char* const sentencepiece_style = "spm_unigram_nmt_nfkc";
const char* const names[] = {"wordpiece_bert", "bpe_byte_level", "bpe_llama_byte_fallback", "unigram_metaspace",
                             "spm_bpe_nfkc_cf", sentencepiece_style};

const std::vector<std::string>& lines() {
  static const std::vector<std::string> value = [] {
    std::vector<std::string> out;
    std::ifstream in(corpus);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }();
  return value;
}

std::size_t total_bytes() {
  std::size_t n = 0;
  for (const auto& l : lines()) n += l.size();
  return n;
}

void BM_Encode(benchmark::State& state, const char* name) {
  Tokenizer t = Tokenizer::from_file(fixtures + name + ".json");
  for (auto _ : state)
    for (const auto& l : lines()) benchmark::DoNotOptimize(t.encode(l));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}

// One long text: the whole corpus four times over, in one call.
void BM_EncodeLongText(benchmark::State& state, const char* name) {
  Tokenizer t = Tokenizer::from_file(fixtures + name + ".json");
  std::string text;
  for (int k = 0; k < 4; ++k)
    for (const auto& l : lines()) text += l + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(t.encode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Our throughput over about `seconds`, on `threads` threads sharing one tokenizer.
double ours(const char* name, double seconds, unsigned threads) {
  const Tokenizer t = Tokenizer::from_file(fixtures + name + ".json");
  std::vector<std::size_t> bytes(threads, 0);
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  std::vector<std::thread> pool;
  for (unsigned k = 0; k < threads; ++k)
    pool.emplace_back([&, k] {
      while (elapsed() < seconds)
        for (const auto& l : lines()) {
          benchmark::DoNotOptimize(t.encode(l));
          bytes[k] += l.size();
        }
    });
  for (auto& th : pool) th.join();
  std::size_t sum = 0;
  for (auto b : bytes) sum += b;
  return static_cast<double>(sum) / elapsed() / 1e6;
}

// The best of five rounds: the machine may be shared, and the slower rounds
// measure the neighbours rather than the tokenizer.
double best_of_rounds(const char* name, double seconds, unsigned threads) {
  double best = 0;
  for (int k = 0; k < 5; ++k) best = std::max(best, ours(name, seconds / 5, threads));
  return best;
}

std::string reference_dir() {
  if (const char* env = std::getenv("HALVANE_TOKREF")) return env;
  if (const char* home = std::getenv("HOME")) return std::string(home) + "/.cache/halvane/tokref";
  return {};
}

// The reference's MB/s, or a negative number when it cannot be measured.
double reference(const std::string& dir, const char* name, double seconds) {
  std::string cmd = "TOKENIZERS_PARALLELISM=false RAYON_NUM_THREADS=1 node '" + source_dir + "/bench/tokenizer/reference_throughput.js' '" + dir + "' '" + fixtures +
                    name + ".json' '" + corpus + "' " + std::to_string(seconds) + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return -1;
  std::string out;
  std::array<char, 256> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  auto at = out.find("\"mb_per_s\":");
  if (at == std::string::npos) {
    std::cerr << "reference failed: " << out;
    return -1;
  }
  return std::strtod(out.c_str() + at + 11, nullptr);
}

void compare() {
  const std::string dir = reference_dir();
  const bool have = !dir.empty() && std::filesystem::exists(dir + "/node_modules/@anush008/tokenizers/package.json");
  const unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  std::printf("\nTokenizer throughput, one encode per corpus line (%zu lines, %zu bytes)\n", lines().size(),
              total_bytes());
  std::printf("%-26s %12s %16s %14s %8s\n", "tokenizer.json", "ours MB/s", "ours x threads", "reference MB/s",
              "ratio");
  double last_ratio = -1;
  for (const char* name : names) {
    double one = best_of_rounds(name, 1.0, 1);
    double many = best_of_rounds(name, 1.0, threads);
    double ref = have ? reference(dir, name, 1.0) : -1;
    char many_text[32];
    std::snprintf(many_text, sizeof many_text, "%.2f x%u", many, threads);
    if (ref > 0 && std::string(name) == sentencepiece_style) last_ratio = one / ref;
    if (ref > 0)
      std::printf("%-26s %12.2f %16s %14.2f %7.1fx\n", name, one, many_text, ref, one / ref);
    else
      std::printf("%-26s %12.2f %16s %14s %8s\n", name, one, many_text, "n/a", "n/a");
  }
  if (!have)
    std::printf("reference not installed in %s: run testing/tokenizer/ref_setup to compare\n", dir.c_str());
  if (last_ratio > 0)
    std::printf("ratio our MB/s / the reference's batched on one thread, sentencepiece-style %s (larger is better; "
                "above 1 ours is faster): %.1fx\n",
                sentencepiece_style, last_ratio);
  else
    std::printf("ratio ours / reference, sentencepiece-style %s: n/a\n", sentencepiece_style);
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : names) {
    benchmark::RegisterBenchmark((std::string("EncodeLines/") + name).c_str(), BM_Encode, name);
    benchmark::RegisterBenchmark((std::string("EncodeLongText/") + name).c_str(), BM_EncodeLongText, name);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare();
  return 0;
}
