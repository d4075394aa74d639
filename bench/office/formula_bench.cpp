// Parses and evaluates a generated workbook of 100 000 formula cells (a chain
// of running totals, SUM, AVERAGE inside IF, SUMPRODUCT and SUMIF over
// ranges, text functions) with our engine, then lets HyperFormula build and
// evaluate the same sheet in the same run (see hyperformula_setup; folder
// from $HALVANE_HYPERFORMULA or ~/.cache/halvane/hyperformula), in process
// against in process (HyperFormula times its build and evaluation inside
// node, after its start-up), the sides taking turns over three rounds, each
// figure the median round. Last line: HyperFormula's time over ours (larger
// is better; above 1 ours is faster). VLOOKUP is not among our functions, so
// SUMIF stands in for a lookup. First it measures how far the evaluator's
// limits let ordinary workbooks go: the longest column of running totals
// and the deepest nesting that still compute (the guards must stop hostile
// formulas, not these).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/office/formula/book.hpp"

namespace {

using namespace halvane::formula;

constexpr unsigned kRows = 20000;  // five formula cells a row
constexpr unsigned kCols = 7;

std::string at(char col, unsigned row) { return std::string(1, col) + std::to_string(row); }

// The sheet as rows of cells: numbers, texts and formula texts.
std::vector<std::vector<Cell>> sheet() {
  std::vector<std::vector<Cell>> rows(kRows);
  for (unsigned i = 1; i <= kRows; ++i) {
    auto& r = rows[i - 1];
    std::string n = std::to_string(i);
    r.emplace_back(std::in_place_type<Val>, static_cast<double>(i % 100));
    r.emplace_back(std::in_place_type<Val>, "item" + std::to_string(i % 97));
    r.push_back(Formula{i == 1 ? "=A1" : "=C" + std::to_string(i - 1) + "+A" + n});
    r.push_back(Formula{"=SUM(" + at('A', i) + ":" + at('A', i + 9) + ")"});
    r.push_back(Formula{"=IF(A" + n + ">50,AVERAGE(" + at('A', i) + ":" + at('A', i + 4) + "),D" + n + "/2)"});
    if (i % 2) {
      r.push_back(Formula{"=SUMPRODUCT(" + at('A', i) + ":" + at('A', i + 4) + "," + at('D', i) + ":" +
                          at('D', i + 4) + ")"});
    } else {
      r.push_back(Formula{"=SUMIF(" + at('B', i) + ":" + at('B', i + 9) + ",B" + n + "," + at('A', i) + ":" +
                          at('A', i + 9) + ")"});
    }
    r.push_back(Formula{"=UPPER(B" + n + ")&LEN(B" + n + ")"});
  }
  return rows;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write_json(const std::filesystem::path& file, const std::vector<std::vector<Cell>>& rows) {
  std::ofstream out(file);
  out << "[";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    out << (r ? ",\n[" : "[");
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      if (c) out << ",";
      if (auto* f = std::get_if<Formula>(&rows[r][c])) {
        out << json_text(f->text);
      } else {
        const Val& v = std::get<Val>(rows[r][c]);
        out << (v.is_number() ? v.cached() : json_text(v.str()));
      }
    }
    out << "]";
  }
  out << "]\n";
}

struct Result {
  double seconds = 0, numeric_sum = 0;
  std::size_t text_chars = 0, errors = 0, uncomputed = 0;
};

// Book construction, every formula's value and its cached text: the work the
// workbook writer does.
Result ours(const std::vector<std::vector<Cell>>& rows) {
  Result res;
  auto start = std::chrono::steady_clock::now();
  Cells cells;
  for (std::uint32_t r = 0; r < rows.size(); ++r) {
    for (std::uint16_t c = 0; c < rows[r].size(); ++c) {
      cells.emplace_hint(cells.end(), CellKey{"sheet1", r, c}, rows[r][c]);
    }
  }
  Book book(std::move(cells));
  std::size_t cached_bytes = 0;
  for (std::uint32_t r = 0; r < rows.size(); ++r) {
    for (std::uint16_t c = 0; c < rows[r].size(); ++c) {
      if (!std::holds_alternative<Formula>(rows[r][c])) continue;
      auto v = book.value("Sheet1", r, c);
      if (!v) {
        ++res.uncomputed;
        continue;
      }
      cached_bytes += v->cached().size();
      if (v->is_number()) res.numeric_sum += v->number();
      if (v->is_text()) res.text_chars += v->str().size();
      if (v->is_error()) ++res.errors;
    }
  }
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (cached_bytes == 0) std::abort();
  return res;
}

// Whether a column of n running totals (=SUM($A$1:A1) ... =SUM($A$1:An))
// computes to its last cell; the seconds it took.
bool running_totals(std::uint32_t n, double& seconds) {
  auto start = std::chrono::steady_clock::now();
  Cells cells;
  for (std::uint32_t r = 0; r < n; ++r) {
    cells.emplace_hint(cells.end(), CellKey{"s", r, 0}, Val(1.0));
    cells.emplace_hint(cells.end(), CellKey{"s", r, 1}, Formula{"=SUM($A$1:A" + std::to_string(r + 1) + ")"});
  }
  Book book(std::move(cells));
  bool all = true;
  for (std::uint32_t r = 0; r < n && all; ++r) all = book.value("s", r, 1) == Val(static_cast<double>(r + 1));
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return all;
}

bool nesting(unsigned depth) {
  Cells cells;
  cells[{"s", 0, 0}] = Formula{"=" + std::string(depth, '(') + "1" + std::string(depth, ')')};
  Book book(std::move(cells));
  return book.value("s", 0, 0) == Val(1.0);
}

// The largest n in [good, bad) for which ok(n) holds, given ok(good) and
// not ok(bad), to within 2 %.
template <class Ok>
std::uint32_t largest(std::uint32_t good, std::uint32_t bad, Ok ok) {
  while (bad - good > std::max<std::uint32_t>(1, good / 50)) {
    std::uint32_t mid = good + (bad - good) / 2;
    (ok(mid) ? good : bad) = mid;
  }
  return good;
}

// How far the evaluator's limits let ordinary shapes of workbook go: the
// longest column of running totals and the deepest nesting that compute.
void limits() {
  double seconds = 0;
  std::uint32_t good = 0, bad = 10000;
  while (running_totals(bad, seconds)) {
    std::printf("running totals: %u rows computed in %.3f s\n", bad, seconds);
    good = bad;
    bad *= 2;
  }
  std::uint32_t rows = largest(good, bad, [&](std::uint32_t n) { return running_totals(n, seconds); });
  std::printf("largest running-total column computed: about %u rows (not computed: %u)\n", rows, bad);
  unsigned deep_good = 0, deep_bad = 100;
  while (nesting(deep_bad)) {
    deep_good = deep_bad;
    deep_bad *= 2;
  }
  unsigned deep = largest(deep_good, deep_bad, nesting);
  std::printf("deepest nesting computed: about %u parentheses (not computed: %u)\n", deep, deep_bad);
}

}  // namespace

int main() {
  limits();
  auto rows = sheet();
  const char* env = std::getenv("HALVANE_HYPERFORMULA");
  const char* home = std::getenv("HOME");
  std::filesystem::path dir = env ? env : std::filesystem::path(home ? home : "/tmp") / ".cache/halvane/hyperformula";
  if (!std::filesystem::exists(dir / "node_modules/hyperformula")) {
    std::printf("HyperFormula is not installed (bench/office/hyperformula_setup); no ratio\n");
    return 0;
  }
  auto file = std::filesystem::temp_directory_path() / ("formula-bench-" + std::to_string(getpid()) + ".json");
  write_json(file, rows);
  const std::string cmd = "node '" HALVANE_SOURCE_DIR "/bench/office/hyperformula_eval.js' '" + dir.string() +
                          "' '" + file.string() + "' 1";
  constexpr int rounds = 3;
  std::vector<double> ours_s, theirs_s;
  Result mine;
  std::string out;
  for (int round = 0; round < rounds; ++round) {
    mine = ours(rows);
    ours_s.push_back(mine.seconds);
    out.clear();
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      pclose(p);
    }
    auto pos = out.find("\"seconds\":");
    theirs_s.push_back(pos == std::string::npos ? -1.0 : std::atof(out.c_str() + pos + 10));
  }
  std::filesystem::remove(file);
  auto field = [&](const std::string& key) {
    auto pos = out.find("\"" + key + "\":");
    return pos == std::string::npos ? -1.0 : std::atof(out.c_str() + pos + key.size() + 3);
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double best = median(ours_s), theirs = median(theirs_s);
  std::printf("ours: %u formula cells in %.3f s (numeric sum %.6g, text chars %zu, errors %zu, not computed %zu)\n",
              kRows * 5, best, mine.numeric_sum, mine.text_chars, mine.errors, mine.uncomputed);
  if (*std::min_element(theirs_s.begin(), theirs_s.end()) <= 0) {
    std::printf("HyperFormula run failed: %s\n", out.c_str());
    return 1;
  }
  std::printf("HyperFormula: %u formula cells in %.3f s (numeric sum %.6g, text chars %.0f, errors %.0f)\n",
              kRows * 5, theirs, field("numeric_sum"), field("text_chars"), field("errors"));
  std::printf("ratio HyperFormula's time / ours, in process (larger is better; above 1 ours is faster): %.1fx\n",
              theirs / best);
  return 0;
}
