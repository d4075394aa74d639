// Writes a 100 000-row × 10-column workbook with column formats, a header
// row and a formula column through the spreadsheet tool, then lets Python's
// openpyxl (write-only mode, bench/office/openpyxl_write.py) write the same
// data in the same run. Prints both times, peak memory (ours includes the
// request held as JSON), and the ratio last.
// Our time includes reading the request records and computing every
// formula; openpyxl's only its writing (it computes nothing).
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.hpp"
#include "tools/office/xlsx.hpp"

namespace {

using nlohmann::json;
constexpr int kRows = 100000;

json request() {
  json rows = json::array();
  rows.push_back(json::array());
  for (int j = 0; j < 10; ++j) rows.back().push_back("Col" + std::to_string(j + 1));
  for (int i = 1; i <= kRows; ++i) {
    int r = i + 1;
    rows.push_back({"item" + std::to_string(i % 97), i * 1.25, i, (i % 100) / 100.0, "note " + std::to_string(i),
                    i / 7.0, i % 2 == 0, 45000 + i % 365, std::string(static_cast<std::size_t>(i % 13), 'x'),
                    "=B" + std::to_string(r) + "*C" + std::to_string(r)});
  }
  json columns = json::array();
  for (const char* f : {"", "currency", "integer", "percent", "", "decimal", "", "date", "", "currency"})
    columns.push_back(*f ? json{{"format", f}} : json::object());
  return {{"sheets", {{{"name", "Data"}, {"header", true}, {"columns", columns}, {"rows", rows}}}}};
}

long peak_kb(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  halvane::testing::TempDir dir("xlsx-bench");
  json args = request();
  long before = peak_kb(RUSAGE_SELF);
  auto start = std::chrono::steady_clock::now();
  std::string summary = halvane::office::xlsx::build(args, dir.path() / "ours.xlsx");
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long ours_kb = peak_kb(RUSAGE_SELF);
  std::printf("ours: %d rows in %.3f s, %.1f MB file, peak memory %.0f MB (%.0f MB before the call)\n", kRows, ours,
              static_cast<double>(std::filesystem::file_size(dir.path() / "ours.xlsx")) / 1e6, ours_kb / 1024.0,
              before / 1024.0);
  std::printf("summary: %.120s...\n", summary.c_str());

  std::string cmd = "/usr/bin/python3 " + std::string(HALVANE_SOURCE_DIR) + "/bench/office/openpyxl_write.py " +
                    std::to_string(kRows) + " '" + (dir.path() / "openpyxl.xlsx").string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = {0};
  bool got = p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr;
  int status = p != nullptr ? pclose(p) : -1;
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("openpyxl run failed (python3-openpyxl installed?); no ratio\n");
    return 1;
  }
  double theirs = 0;
  long theirs_kb = 0;
  std::sscanf(buf, "%lf %ld", &theirs, &theirs_kb);
  std::printf("openpyxl (write-only): %d rows in %.3f s, peak memory %.0f MB (the Python process)\n", kRows, theirs,
              theirs_kb / 1024.0);
  std::printf("ratio openpyxl / ours: %.1fx\n", theirs / ours);
  return 0;
}
