// html_to_text on a 5 MB page shaped like real ones (nested layout tables,
// many character references, inline scripts and styles, navigation, lists),
// beside `lynx -dump` and `w3m -dump` on the same file in the same run.
// Like is compared with like: each side is a whole process that reads the
// file and writes the text (ours is this program run again with
// `--convert FILE`), timed from fork to exit, the sides taking turns round
// after round; each figure is the median round. The in-process figure of
// html_to_text alone is printed for reference, not compared. Last line: the
// anchors' time over ours, process to process (larger is better; above 1
// ours is faster).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/common/process.hpp"
#include "tools/web/html_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string make_page(std::size_t target) {
  std::string page =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quarterly &amp; yearly "
      "figures &mdash; Example News</title><style>body{font:14px sans-serif}td{padding:2px}</style>"
      "<script>window.dataLayer=window.dataLayer||[];function gtag(){dataLayer.push(arguments)}</script>"
      "</head><body><nav><ul><li><a href=/>Home</a></li><li><a href=/world>World</a></li></ul></nav>\n";
  unsigned seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  int article = 0;
  while (page.size() < target) {
    ++article;
    page += "<div class=\"article\" id=\"a" + std::to_string(article) + "\"><h2>Story " + std::to_string(article) +
            " &ndash; caf&eacute; prices &amp; the &quot;market&quot;</h2>\n";
    page += "<script type=\"text/javascript\">var s" + std::to_string(article) +
            "={id:" + std::to_string(next() % 100000) + ",tags:['a','b'],html:'<b>x</b>'};if(s" +
            std::to_string(article) + ".id>5){console.log(s" + std::to_string(article) + ")}</script>\n";
    page += "<table class=\"layout\" width=\"100%\"><tr><td valign=top><table border=1 cellpadding=2>";
    for (int r = 0; r < 6; ++r) {
      page += "<tr>";
      for (int c = 0; c < 5; ++c) {
        page += "<td class=\"n\">" + std::to_string(next() % 10000) + "&nbsp;&euro;&#160;&#x2014;</td>";
      }
      page += "</tr>\n";
    }
    page += "</table></td><td><p>Officials said on Tuesday that the <a href=\"/x?a=1&amp;b=2\">figures</a> "
            "were &lsquo;broadly&rsquo; in line&hellip; &lt;unconfirmed&gt; reports &#8212; say otherwise.\n"
            "Prices rose by 3&nbsp;% in the <em>third</em> quarter, &amp; fell in the fourth.</p>"
            "<ul><li>First point &#x2013; short</li><li>Second point, a little longer &amp; more detailed</li>"
            "<li>Third <b>bold</b> <i>italic</i> <span class=\"x\">span</span></li></ul>"
            "<!-- comment about layout --><br/><img src=\"/i.png\" alt=\"chart\"/></td></tr></table>\n"
            "<footer><p>&copy; Example</p></footer></div>\n";
  }
  page += "</body></html>\n";
  return page;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process side of ours: read the file, convert it, write the text.
int convert(const char* file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 1;
  std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text = halvane::web::html_to_text(html);
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--convert") return convert(argv[2]);

  const std::string page = make_page(5'000'000);
  const double mb = static_cast<double>(page.size()) / 1e6;
  char path[] = "/tmp/halvane-html-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  const std::string file = std::string(path) + ".html";
  std::rename(path, file.c_str());
  std::ofstream(file, std::ios::binary) << page;

  struct Side {
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> seconds;
    bool missing = false;
  };
  std::vector<Side> sides = {
      {"html_to_text", {"/proc/self/exe", "--convert", file}, {}},
      {"lynx -dump",
       {"lynx", "-dump", "-force_html", "-nolist", "-width=200", "-assume_charset=utf-8", file},
       {}},
      {"w3m -dump", {"w3m", "-dump", "-T", "text/html", "-cols", "200", "-I", "UTF-8", "-O", "UTF-8", file}, {}},
  };
  std::vector<double> in_process;
  std::size_t out_size = 0;
  constexpr int rounds = 5;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    std::string text = halvane::web::html_to_text(page);
    in_process.push_back(seconds_since(start));
    out_size = text.size();
    for (Side& side : sides) {
      if (side.missing) continue;
      double t = halvane::bench::run_process(side.argv);
      if (t < 0)
        side.missing = true;
      else
        side.seconds.push_back(t);
    }
  }
  std::remove(file.c_str());

  std::printf("page: %.2f MB, text %.2f MB; median of %d rounds, the sides taking turns\n", mb,
              static_cast<double>(out_size) / 1e6, rounds);
  std::printf("%-30s %8.1f MB/s  (in process, the page in memory: not compared)\n", "html_to_text alone:",
              mb / halvane::bench::median(in_process));
  if (sides[0].missing) {
    std::printf("our converter process failed\n");
    return 1;
  }
  const double ours = halvane::bench::median(sides[0].seconds);
  std::string ratios;
  for (const Side& side : sides) {
    std::string label = side.name + (side.name == "html_to_text" ? " (process):" : ":");
    if (side.missing) {
      std::printf("%-30s not installed\n", label.c_str());
      continue;
    }
    const double t = halvane::bench::median(side.seconds);
    std::printf("%-30s %8.1f MB/s  %7.3f s, file to text, whole process\n", label.c_str(), mb / t, t);
    if (&side != &sides[0]) {
      char part[96];
      std::snprintf(part, sizeof part, "%s%s %.2fx", ratios.empty() ? "" : ", ", side.name.c_str(), t / ours);
      ratios += part;
    }
  }
  if (ratios.empty()) {
    std::printf("ratio: no anchor installed (scripts/setup installs lynx and w3m)\n");
    return 0;
  }
  std::printf("ratio anchor's time / ours, process to process (larger is better; above 1 ours is faster): %s\n",
              ratios.c_str());
  return 0;
}
