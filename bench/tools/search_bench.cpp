// search_files over a generated tree of 20 000 files (about 200 MB, a few
// matching lines in each) against `grep -rn` of the same literal and the same
// regular expression, matching case and ignoring it, both single-threaded, in
// the same run. The tree is read once before timing so both run from the page
// cache; every hit is counted (no cap), and the two counts must agree. The
// ratio search_files / grep of processor time is printed last (below 1 is
// faster than grep): the machine may be shared, and wall time then says more
// about the neighbours than about the search. The peak memory stays near the
// size of one file, not of the tree.
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "tools/local_tools.hpp"
#include "tools/search.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::tools::LocalTools;

constexpr int folders = 200;
constexpr int files_per_folder = 100;
constexpr std::size_t file_bytes = 10000;

const char* const words[] = {"alpha", "branch", "commit", "delta", "engine", "folder", "grep",  "handle",
                             "index", "join",   "kernel", "lock",  "merge",  "node",   "option", "parse",
                             "queue", "render", "stream", "token", "update", "value",  "window", "yield"};

void generate(const fs::path& root) {
  std::mt19937 random(42);
  std::string text;
  for (int d = 0; d < folders; ++d) {
    fs::path folder = root / ("dir" + std::to_string(d / 20)) / ("sub" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < files_per_folder; ++f) {
      text.clear();
      int line = 0;
      while (text.size() < file_bytes) {
        ++line;
        // About three matching lines per file.
        if (line % 41 == 7) {
          text += "    let needle_" + std::to_string(random() % 1000) + " = found(" + std::to_string(line) + ");\n";
          continue;
        }
        int n = 6 + static_cast<int>(random() % 10);
        for (int w = 0; w < n; ++w) {
          if (w) text += ' ';
          text += words[random() % std::size(words)];
        }
        text += '\n';
      }
      std::ofstream(folder / ("file" + std::to_string(f) + ".txt"), std::ios::binary) << text;
    }
  }
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall time and processor time (user + system): the machine may be shared,
// and the processor time of a single-threaded search does not depend on that.
struct Run {
  double wall;
  double cpu;
  std::size_t hits;
};

template <class F>
Run timed(int who, F body) {
  const double cpu_before = cpu_seconds(who);
  const auto start = std::chrono::steady_clock::now();
  std::size_t hits = body();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {wall, cpu_seconds(who) - cpu_before, hits};
}

Run grep(const fs::path& root, const std::string& flags, const std::string& pattern) {
  std::string cmd = "cd '" + root.string() + "' && exec env LC_ALL=C.UTF-8 grep -rn " + flags + " -e '" + pattern + "' .";
  return timed(RUSAGE_CHILDREN, [&] {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::size_t lines = 0;
    char buf[1 << 16];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get()))
      for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    return lines;
  });
}

Run search(const LocalTools& tools, const std::string& pattern, bool ignore_case) {
  return timed(RUSAGE_SELF, [&] {
    halvane::tools::local::Matcher matcher(pattern, ignore_case);
    std::size_t hits = 0;
    halvane::tools::local::search_tree(tools, tools.root(), matcher, [&](std::string) {
      ++hits;
      return true;
    });
    return hits;
  });
}

template <class F>
Run best_of(int rounds, F f) {
  Run best = f();
  for (int i = 1; i < rounds; ++i) {
    Run r = f();
    if (r.cpu < best.cpu) best = r;
  }
  return best;
}

long peak_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  halvane::testing::TempDir dir("halvane-search-bench");
  fs::path root = fs::canonical(dir.path()) / "ws";
  // HALVANE_SEARCH_TREE names a folder to keep the tree in between runs.
  if (const char* keep = std::getenv("HALVANE_SEARCH_TREE")) root = keep;
  if (!fs::exists(root / "dir9" / "sub199" / "file99.txt")) {
    std::printf("generating %d files of about %zu bytes...\n", folders * files_per_folder, file_bytes);
    generate(root);
  }
  auto tools = LocalTools::create(root, true, false);
  grep(root, "-F", "warm up the page cache");

  struct Case {
    const char* label;
    std::string pattern;
    std::string grep_flags;
    bool ignore_case;
  };
  const Case cases[] = {
      {"literal", "needle_42", "-F", false},
      {"regex", "needle_[0-9]+ = found\\([0-9]*7\\)", "-E", false},
      {"literal, ignoring case", "Needle_42", "-F -i", true},
      {"regex, ignoring case", "Needle_[0-9]+ = FOUND\\([0-9]*7\\)", "-E -i", true},
  };
  const long before_kb = peak_kb();
  std::vector<double> ratios;
  for (const auto& c : cases) {
    Run ours = best_of(5, [&] { return search(*tools, c.pattern, c.ignore_case); });
    Run theirs = best_of(5, [&] { return grep(root, c.grep_flags, c.pattern); });
    std::printf("%-22s search_files cpu %6.3f s (wall %6.3f s) %6zu hits | grep -rn %s cpu %6.3f s (wall %6.3f s) %6zu lines\n",
                c.label, ours.cpu, ours.wall, ours.hits, c.grep_flags.c_str(), theirs.cpu, theirs.wall, theirs.hits);
    if (ours.hits != theirs.hits) {
      std::printf("hit counts differ for %s\n", c.label);
      return 1;
    }
    ratios.push_back(ours.cpu / theirs.cpu);
  }
  std::printf("peak memory %ld KB (before searching %ld KB; largest file %zu bytes)\n", peak_kb(), before_kb,
              file_bytes);
  std::printf("ratio search_files / grep -rn, processor time (smaller is better; below 1 ours is faster): literal "
              "%.2f, regex %.2f, ignoring case %.2f and %.2f\n",
              ratios[0], ratios[1], ratios[2], ratios[3]);
  return 0;
}
