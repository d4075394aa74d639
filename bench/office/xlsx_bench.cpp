// Writes a workbook of N rows × 10 columns with column formats, a header
// row and a formula column through the spreadsheet tool, and lets Python's
// openpyxl (write-only mode, bench/office/openpyxl_write.py) write the same
// data in the same run, interleaved: 10 000 rows, then 100 000 rows, each
// run in a process of its own so that peak memory is the run's own; then
// ours once more with the sheet as a table (libxlsxwriter's in-memory mode).
// Our time includes reading the request records and computing every
// formula, and our memory the request held as JSON; openpyxl's only its
// writing (it computes nothing). Each size runs three times, interleaved;
// the ratios take the fastest run of each side and the largest peak.
// Prints every run, then the ratios last:
// speed (openpyxl's time / ours: larger is better, above 1 ours is faster),
// memory (ours / openpyxl's: smaller is better) and how our time grows
// from 10 000 to 100 000 rows (10 is linear; smaller is better).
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
  double peak_mb = 0;
  double request_mb = 0;  // ours: the peak before build(), with the request built
  bool ok = false;
};

long peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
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
    auto start = std::chrono::steady_clock::now();
    halvane::office::xlsx::build(args, file);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string line = std::to_string(s) + " " + std::to_string(peak_kb()) + " " + std::to_string(before) + "\n";
    (void)!write(fds[1], line.data(), line.size());
    _exit(0);
  }
  close(fds[1]);
  char buf[128] = {0};
  ssize_t got = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Run r;
  long kb = 0, request_kb = 0;
  if (got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      std::sscanf(buf, "%lf %ld %ld", &r.seconds, &kb, &request_kb) == 3) {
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
  if (got && WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::sscanf(buf, "%lf %ld", &r.seconds, &kb) == 2) {
    r.peak_mb = static_cast<double>(kb) / 1024.0;
    r.ok = true;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  halvane::testing::TempDir dir("xlsx-bench");
  // `xlsx_bench ours N`: only our run of N rows, in this process (for a
  // memory profiler such as heaptrack).
  // `xlsx_bench table N` the same with the sheet as a table.
  if (argc == 3 && (std::string_view(argv[1]) == "ours" || std::string_view(argv[1]) == "table")) {
    json args = request(std::atoi(argv[2]), std::string_view(argv[1]) == "table");
    halvane::office::xlsx::build(args, dir.path() / "ours.xlsx");
    return 0;
  }
  Run small, big, theirs_small, theirs_big;
  // Each size three times, ours and openpyxl's in turn; the fastest of each
  // counts, so that a burst of load on a shared machine does not decide.
  constexpr int rounds = 3;
  auto best = [](Run& kept, const Run& r) {
    if (!kept.ok || r.seconds < kept.seconds) kept = r;
    kept.peak_mb = std::max(kept.peak_mb, r.peak_mb);
  };
  for (int n : {10000, 100000}) {
    for (int round = 0; round < rounds; ++round) {
      Run a = ours(n, dir.path() / "ours.xlsx");
      if (!a.ok) {
        std::printf("our run of %d rows failed\n", n);
        return 1;
      }
      std::printf("ours: %d rows in %.3f s, %.1f MB file, peak memory %.0f MB (%.0f MB before writing: the "
                  "request's JSON and the process)\n",
                  n, a.seconds, static_cast<double>(std::filesystem::file_size(dir.path() / "ours.xlsx")) / 1e6,
                  a.peak_mb, a.request_mb);
      Run b = openpyxl(n, dir.path() / "openpyxl.xlsx");
      if (!b.ok) {
        std::printf("openpyxl run failed (python3-openpyxl installed?); no ratio\n");
        return 1;
      }
      std::printf("openpyxl (write-only): %d rows in %.3f s, peak memory %.0f MB (the Python process)\n", n,
                  b.seconds, b.peak_mb);
      best(n == 10000 ? small : big, a);
      best(n == 10000 ? theirs_small : theirs_big, b);
    }
  }
  // Not compared with openpyxl: a table keeps libxlsxwriter's in-memory
  // mode; printed so that mode's cost is seen.
  Run t = ours(100000, dir.path() / "table.xlsx", true);
  if (!t.ok) {
    std::printf("our run of 100000 rows as a table failed\n");
    return 1;
  }
  std::printf("ours, the sheet as a table (in-memory mode): 100000 rows in %.3f s, peak memory %.0f MB\n", t.seconds,
              t.peak_mb);
  std::printf("ratios from the fastest of %d runs of each side and its largest peak:\n", rounds);
  std::printf("time for 10x the rows: ours %.1fx, openpyxl %.1fx (10 is linear; smaller is better)\n",
              big.seconds / small.seconds, theirs_big.seconds / theirs_small.seconds);
  std::printf("peak memory at 100000 rows: ours / openpyxl %.1fx (smaller is better)\n",
              big.peak_mb / theirs_big.peak_mb);
  std::printf("speed at 100000 rows: openpyxl's time / ours %.2fx (larger is better; above 1 ours is faster)\n",
              theirs_big.seconds / big.seconds);
  return 0;
}
