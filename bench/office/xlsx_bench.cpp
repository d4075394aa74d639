// Writes a workbook of N rows × 10 columns with column formats, a header
// row and a formula column through the spreadsheet tool, and lets Python's
// openpyxl (write-only mode, bench/office/openpyxl_write.py) write the same
// data in the same run, at 10 000 and 100 000 rows, each run in a process
// of its own so that peak memory is the run's own; then ours once more
// with the sheet as a table (libxlsxwriter's in-memory mode).
// Our time includes reading the request records and computing every
// formula, and our memory the request held as JSON; openpyxl's only its
// writing (it computes nothing). Four rounds each run the large size
// between two runs of the small one, ours and then openpyxl's; the ratios
// take the fastest run of each side and the largest peak, and the growth
// also the median of the rounds' own. Prints every run, then the ratios last:
// speed (openpyxl's time / ours: larger is better, above 1 ours is faster),
// memory (ours / openpyxl's: smaller is better) and how our time grows
// from 10 000 to 100 000 rows (10 is linear; smaller is better), as wall
// time, as CPU time (which waiting for the disk and for other processes
// does not inflate) and as wall time less what a run of the header row
// alone takes (the part that grows with the rows, compared like with like).
// Under load a short run can fall in a quiet moment that no long run fits
// in, which raises the growth from the fastest runs; the rounds' median
// does not lean that way.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.hpp"
#include "tools/office/xlsx.hpp"

namespace {

using nlohmann::json;

// The sheet as a table instead of a header row and filter: such a workbook
// keeps libxlsxwriter's in-memory mode (it makes no tables while streaming).
json request(int n, bool table = false) {
  json rows = json::array();
  rows.push_back(json::array());
  for (int j = 0; j < 10; ++j) rows.back().push_back("Col" + std::to_string(j + 1));
  for (int i = 1; i <= n; ++i) {
    int r = i + 1;
    rows.push_back({"item" + std::to_string(i % 97), i * 1.25, i, (i % 100) / 100.0, "note " + std::to_string(i),
                    i / 7.0, i % 2 == 0, 45000 + i % 365, std::string(static_cast<std::size_t>(i % 13), 'x'),
                    "=B" + std::to_string(r) + "*C" + std::to_string(r)});
  }
  json columns = json::array();
  for (const char* f : {"", "currency", "integer", "percent", "", "decimal", "", "date", "", "currency"})
    columns.push_back(*f ? json{{"format", f}} : json::object());
  // Moved into place: a copy would leave the request's peak at twice its size.
  json sheet = {{"name", "Data"}, {table ? "table" : "header", true}, {"columns", std::move(columns)}};
  sheet["rows"] = std::move(rows);
  json args = json::object();
  args["sheets"] = json::array();
  args["sheets"].push_back(std::move(sheet));
  return args;
}

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system
  long faults = 0;         // minor page faults while writing (ours)
  double peak_mb = 0;
  double request_mb = 0;  // ours: the peak before build(), with the request built
  bool ok = false;
};

long peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double cpu_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

long faults_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Our run in a child process: the request built there, then the tool's
// build(); the child reports its seconds and peak memory.
Run ours(int n, const std::filesystem::path& file, bool table = false) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    json args = request(n, table);
    const long before = peak_kb();
    const long faults = faults_now();
    const double cpu = cpu_now();
    auto start = std::chrono::steady_clock::now();
    halvane::office::xlsx::build(args, file);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string line = std::to_string(s) + " " + std::to_string(peak_kb()) + " " + std::to_string(before) + " " +
                       std::to_string(cpu_now() - cpu) + " " + std::to_string(faults_now() - faults) + "\n";
    (void)!write(fds[1], line.data(), line.size());
    _exit(0);
  }
  close(fds[1]);
  char buf[256] = {0};
  ssize_t got = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Run r;
  long kb = 0, request_kb = 0;
  if (got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      std::sscanf(buf, "%lf %ld %ld %lf %ld", &r.seconds, &kb, &request_kb, &r.cpu_seconds, &r.faults) == 5) {
    r.peak_mb = static_cast<double>(kb) / 1024.0;
    r.request_mb = static_cast<double>(request_kb) / 1024.0;
    r.ok = true;
  }
  return r;
}

Run openpyxl(int n, const std::filesystem::path& file) {
  std::string cmd = "/usr/bin/python3 " + std::string(HALVANE_SOURCE_DIR) + "/bench/office/openpyxl_write.py " +
                    std::to_string(n) + " '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = {0};
  bool got = p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr;
  int status = p != nullptr ? pclose(p) : -1;
  Run r;
  long kb = 0;
  if (got && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      std::sscanf(buf, "%lf %ld %lf", &r.seconds, &kb, &r.cpu_seconds) == 3) {
    r.peak_mb = static_cast<double>(kb) / 1024.0;
    r.ok = true;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  halvane::testing::TempDir dir("xlsx-bench");
  // `xlsx_bench ours N [FILE]`: only our run of N rows, in this process
  // (for a profiler such as callgrind or heaptrack), kept as FILE if given.
  // `xlsx_bench table N [FILE]` the same with the sheet as a table.
  if ((argc == 3 || argc == 4) && (std::string_view(argv[1]) == "ours" || std::string_view(argv[1]) == "table")) {
    json args = request(std::atoi(argv[2]), std::string_view(argv[1]) == "table");
    halvane::office::xlsx::build(args, argc == 4 ? std::filesystem::path(argv[3]) : dir.path() / "ours.xlsx");
    return 0;
  }
  // The fastest run of each kind, and the largest peak of its kind.
  auto best = [](Run& kept, const Run& r) {
    const double peak = std::max(kept.peak_mb, r.peak_mb);
    if (!kept.ok || r.seconds < kept.seconds) kept.seconds = r.seconds;
    if (!kept.ok || r.cpu_seconds < kept.cpu_seconds) kept.cpu_seconds = r.cpu_seconds;
    kept.peak_mb = peak;
    kept.ok = true;
  };
  // What a run costs whatever its rows (the folder, the package's fixed
  // parts, the flush to disk), from a sheet of the header row alone.
  Run fixed;
  for (int round = 0; round < 5; ++round) {
    Run a = ours(0, dir.path() / "ours.xlsx");
    if (!a.ok) {
      std::printf("our run of the header row alone failed\n");
      return 1;
    }
    best(fixed, a);
  }
  std::printf("ours: the header row alone in %.4f s (%.4f s CPU), the fastest of 5\n", fixed.seconds,
              fixed.cpu_seconds);
  Run small, big, theirs_small, theirs_big;
  // Our and openpyxl's runs of one size, printed as they end.
  auto run_ours = [&](int n) {
    Run a = ours(n, dir.path() / "ours.xlsx");
    if (a.ok)
      std::printf("ours: %d rows in %.3f s (%.3f s CPU, %ld page faults), %.1f MB file, peak memory %.0f MB (%.0f MB "
                  "before writing: the request's JSON and the process)\n",
                  n, a.seconds, a.cpu_seconds, a.faults,
                  static_cast<double>(std::filesystem::file_size(dir.path() / "ours.xlsx")) / 1e6, a.peak_mb,
                  a.request_mb);
    else
      std::printf("our run of %d rows failed\n", n);
    return a;
  };
  auto run_theirs = [&](int n) {
    Run b = openpyxl(n, dir.path() / "openpyxl.xlsx");
    if (b.ok)
      std::printf("openpyxl (write-only): %d rows in %.3f s (%.3f s CPU), peak memory %.0f MB (the Python process)\n",
                  n, b.seconds, b.cpu_seconds, b.peak_mb);
    else
      std::printf("openpyxl run failed (python3-openpyxl installed?); no ratio\n");
    return b;
  };
  // Each round runs the large size between two runs of the small one, ours
  // and then openpyxl's: load on a shared machine that rises or falls
  // during a round then weighs on both sizes alike. Each round's growth is
  // the large run's time over the mean of its two small ones.
  constexpr int rounds = 4;
  std::vector<double> growth_wall, growth_cpu, theirs_growth;
  for (int round = 0; round < rounds; ++round) {
    Run s1 = run_ours(10000), b = run_ours(100000), s2 = run_ours(10000);
    if (!s1.ok || !b.ok || !s2.ok) return 1;
    Run t1 = run_theirs(10000), tb = run_theirs(100000), t2 = run_theirs(10000);
    if (!t1.ok || !tb.ok || !t2.ok) return 1;
    for (const Run* r : {&s1, &s2}) best(small, *r);
    for (const Run* r : {&t1, &t2}) best(theirs_small, *r);
    best(big, b);
    best(theirs_big, tb);
    growth_wall.push_back(b.seconds * 2 / (s1.seconds + s2.seconds));
    growth_cpu.push_back(b.cpu_seconds * 2 / (s1.cpu_seconds + s2.cpu_seconds));
    theirs_growth.push_back(tb.seconds * 2 / (t1.seconds + t2.seconds));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  // Not compared with openpyxl: a table keeps libxlsxwriter's in-memory
  // mode; printed so that mode's cost is seen.
  Run t = ours(100000, dir.path() / "table.xlsx", true);
  if (!t.ok) {
    std::printf("our run of 100000 rows as a table failed\n");
    return 1;
  }
  std::printf("ours, the sheet as a table (in-memory mode): 100000 rows in %.3f s, peak memory %.0f MB\n", t.seconds,
              t.peak_mb);
  std::printf("time for 10x the rows, the median of the %d rounds' growth: ours %.2fx wall, %.2fx CPU; openpyxl "
              "%.2fx wall (10 is linear; smaller is better)\n",
              rounds, median(growth_wall), median(growth_cpu), median(theirs_growth));
  std::printf("ratios from the fastest runs of each side (%d of 10000 rows, %d of 100000) and the largest peak:\n",
              2 * rounds, rounds);
  std::printf("time for 10x the rows: ours %.2fx wall, %.2fx CPU, %.2fx wall less the header-only run; openpyxl "
              "%.2fx wall, %.2fx CPU (10 is linear; smaller is better)\n",
              big.seconds / small.seconds, big.cpu_seconds / small.cpu_seconds,
              (big.seconds - fixed.seconds) / (small.seconds - fixed.seconds),
              theirs_big.seconds / theirs_small.seconds, theirs_big.cpu_seconds / theirs_small.cpu_seconds);
  std::printf("peak memory at 100000 rows: ours / openpyxl %.1fx (smaller is better)\n",
              big.peak_mb / theirs_big.peak_mb);
  std::printf("speed at 100000 rows: openpyxl's time / ours %.2fx (larger is better; above 1 ours is faster)\n",
              theirs_big.seconds / big.seconds);
  return 0;
}
