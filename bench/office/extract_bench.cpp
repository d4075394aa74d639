// Reading office files as text, against LibreOffice doing the same in the
// same run: a workbook of 1 M cells (LibreOffice: --convert-to csv), a Word
// document of about 20 MB of text (--convert-to txt) and a deck of 2 000
// slides (--convert-to pdf, then pdftotext: Impress has no text export).
// The inputs are written by the project's own writers. Each side runs in a
// child process of its own, so its wall time, whole-process CPU time and
// peak memory are its alone; the sides alternate, round after round, and
// each figure is the median round. Last line: the speed-ups and our peak
// memory over the file size.
//
//   extract_bench [scale [rounds]]   scale 1 (default) gives the sizes
//                                    above, 0.05 a quick run; 3 rounds.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.hpp"
#include "tools/local_tools.hpp"
#include "tools/office/docx.hpp"
#include "tools/office/pptx.hpp"
#include "tools/office/read.hpp"
#include "tools/office/xlsx.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::testing::TempDir;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Run {
  double wall_s = 0, cpu_s = 0;
  double peak_mb = 0;
  bool ok = false;
};

// Runs `body` in a child process; its exit status 0 is success.
Run in_child(const std::function<int()>& body) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run r;
  r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  r.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The shell command run as the child itself (exec), so its figures are the
// command's own.
Run command(const std::string& cmd) {
  return in_child([&] {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
}

// Our side: this program again, started afresh so that its peak memory is
// the extraction's and not this process's.
int extract(const fs::path& file) {
  halvane::office::read::Limits limits;
  limits.cells = 2'000'000;
  std::string text = halvane::office::read::extract_text(file, -1, limits);
  return text.size() > 1000 ? 0 : 1;
}

Run ours(const fs::path& file) { return command("exec '" + fs::read_symlink("/proc/self/exe").string() + "' --extract '" + file.string() + "'"); }

std::string soffice(const TempDir& dir, const fs::path& file, const std::string& format) {
  return "HOME='" + dir.path().string() + "' soffice --headless --norestore -env:UserInstallation=file://" +
         (dir / "profile").string() + " --convert-to '" + format + "' --outdir '" + (dir / "lo").string() + "' '" +
         file.string() + "' >/dev/null 2>&1";
}

fs::path workbook(const TempDir& dir, double scale) {
  const int rows = std::max(100, static_cast<int>(100'000 * scale));
  json data = json::array();
  data.push_back({"Id", "Name", "Region", "Units", "Price", "Total", "Date", "Note", "Flag", "Score"});
  for (int r = 1; r < rows; ++r) {
    std::string n = std::to_string(r);
    data.push_back({r, "Customer " + n, r % 3 ? "North" : "South", r % 97, 1.5 * (r % 41), "=D" + std::to_string(r + 1) + "*E" + std::to_string(r + 1),
                    "2026-01-" + std::to_string(1 + r % 28), "note " + n, r % 2 == 0, 0.25 * (r % 17)});
  }
  json args = {{"sheets", json::array({{{"name", "Data"}, {"header", true}, {"rows", std::move(data)}}})}};
  fs::path path = dir / "book.xlsx";
  halvane::office::xlsx::build(args, path);
  return path;
}

fs::path document(const TempDir& dir, double scale) {
  const std::size_t bytes = static_cast<std::size_t>(20'000'000 * scale);
  std::string md;
  for (int section = 0; md.size() < bytes; ++section) {
    std::string n = std::to_string(section);
    md += "# Section " + n + "\n\n";
    md += "A paragraph with **bold** and *italic* words, a [link](https://example.org/" + n +
          ") and plain text that runs on for about a line of a usual report page.\n\n";
    md += "- first point\n- second point\n  - nested point\n\n";
    md += "| Name | Value |\n|---|---|\n| alpha | " + n + " |\n| beta | 2 |\n\n";
  }
  fs::path path = dir / "report.docx";
  halvane::office::docx::build({{"markdown", md}, {"title", "Report"}}, path);
  return path;
}

fs::path deck(const TempDir& dir, double scale) {
  const int slides = std::max(10, static_cast<int>(2000 * scale));
  json list = json::array();
  for (int s = 0; s < slides; ++s) {
    std::string n = std::to_string(s);
    list.push_back({{"layout", "bullets"},
                    {"title", "Slide " + n},
                    {"bullets", {"First point of slide " + n, "Second point", "Third point with more words"}},
                    {"notes", "Speaker notes for slide " + n}});
  }
  fs::path path = dir / "deck.pptx";
  auto local = halvane::tools::LocalTools::create(dir.path(), true, false);
  halvane::office::pptx::build({{"slides", list}}, path, halvane::office::pptx::workspace_images(*local));
  return path;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Side {
  std::vector<double> wall, cpu, peak;
  void add(const Run& r) {
    wall.push_back(r.wall_s);
    cpu.push_back(r.cpu_s);
    peak.push_back(r.peak_mb);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--extract") return extract(argv[2]);
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  TempDir dir("halvane-extract-bench");
  struct Input {
    const char* name;
    fs::path file;
    std::string anchor;
    Side ours, theirs;
  };
  // Written by a child, so that this process stays small: a child's peak
  // memory counts the pages it starts with.
  Run written = in_child([&] {
    workbook(dir, scale);
    document(dir, scale);
    deck(dir, scale);
    return 0;
  });
  if (!written.ok) {
    std::printf("writing the inputs failed\n");
    return 1;
  }
  std::vector<Input> inputs;
  inputs.push_back({"xlsx", dir / "book.xlsx", "", {}, {}});
  inputs.push_back({"docx", dir / "report.docx", "", {}, {}});
  inputs.push_back({"pptx", dir / "deck.pptx", "", {}, {}});
  inputs[0].anchor = soffice(dir, inputs[0].file, "csv");
  inputs[1].anchor = soffice(dir, inputs[1].file, "txt:Text (encoded):UTF8");
  inputs[2].anchor = soffice(dir, inputs[2].file, "pdf") + " && pdftotext '" + (dir / "lo" / "deck.pdf").string() +
                     "' '" + (dir / "lo" / "deck.txt").string() + "'";

  std::printf("inputs written (scale %.3g, %d rounds)\n", scale, rounds);
  std::fflush(stdout);
  // The first LibreOffice start builds its profile: not counted.
  if (!command(inputs[1].anchor).ok) {
    std::printf("LibreOffice could not convert the document\n");
    return 1;
  }
  for (int round = 0; round < rounds; ++round)
    for (auto& in : inputs) {
      Run a = ours(in.file), b = command(in.anchor);
      if (!a.ok || !b.ok) {
        std::printf("%s: %s failed\n", in.name, a.ok ? "LibreOffice" : "our extraction");
        return 1;
      }
      in.ours.add(a);
      in.theirs.add(b);
    }

  std::string last = "ratio (LibreOffice's time / ours: larger is better, above 1 ours is faster; our peak memory / file "
      "size: smaller is better):";
  for (auto& in : inputs) {
    const double mb = static_cast<double>(fs::file_size(in.file)) / (1 << 20);
    const double speedup = median(in.theirs.wall) / median(in.ours.wall);
    const double memory = median(in.ours.peak) / mb;
    std::printf("%s (%.1f MB): ours %.3f s wall, %.3f s CPU, %.0f MB peak; LibreOffice %.3f s wall, %.3f s CPU, %.0f MB peak\n",
                in.name, mb, median(in.ours.wall), median(in.ours.cpu), median(in.ours.peak), median(in.theirs.wall),
                median(in.theirs.cpu), median(in.theirs.peak));
    char part[96];
    std::snprintf(part, sizeof part, " %s %.1fx faster, %.1fx memory;", in.name, speedup, memory);
    last += part;
  }
  last.pop_back();
  std::printf("%s\n", last.c_str());
  return 0;
}
