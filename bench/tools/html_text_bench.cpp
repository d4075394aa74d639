// html_to_text on a 5 MB page shaped like real ones (nested layout tables,
// many character references, inline scripts and styles, navigation, lists),
// beside `lynx -dump` and `w3m -dump` on the same file in the same run.
// Prints each one's throughput and, last, how many times faster ours is than
// the fastest anchor found.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

// Runs `program args file` with its output thrown away; the best of `runs`
// wall-clock times, or a negative value when the program is not there.
double run_tool(const std::string& program, const std::vector<std::string>& args, const std::string& file,
                int runs) {
  double best = -1;
  for (int i = 0; i < runs; ++i) {
    std::fflush(stdout);  // or the child would print our buffer again
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(const_cast<char*>(file.c_str()));
      argv.push_back(nullptr);
      if (!freopen("/dev/null", "w", stdout)) _exit(126);
      if (!freopen("/dev/null", "w", stderr)) _exit(126);
      execvp(program.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    double t = seconds_since(start);
    best = best < 0 ? t : std::min(best, t);
  }
  return best;
}

}  // namespace

int main() {
  const std::string page = make_page(5'000'000);
  const double mb = static_cast<double>(page.size()) / 1e6;
  char path[] = "/tmp/halvane-html-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  const std::string file = std::string(path) + ".html";
  std::rename(path, file.c_str());
  std::ofstream(file, std::ios::binary) << page;

  double ours = -1;
  std::size_t out_size = 0;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    std::string text = halvane::web::html_to_text(page);
    double t = seconds_since(start);
    out_size = text.size();
    ours = ours < 0 ? t : std::min(ours, t);
  }
  std::printf("page: %.2f MB, text %.2f MB\n", mb, static_cast<double>(out_size) / 1e6);
  std::printf("html_to_text:  %8.1f MB/s\n", mb / ours);

  struct Anchor {
    std::string name, program;
    std::vector<std::string> args;
  };
  const Anchor anchors[] = {
      {"lynx -dump", "lynx", {"-dump", "-force_html", "-nolist", "-width=200", "-assume_charset=utf-8"}},
      {"w3m -dump", "w3m", {"-dump", "-T", "text/html", "-cols", "200", "-I", "UTF-8", "-O", "UTF-8"}},
  };
  double fastest = -1;
  std::string fastest_name;
  for (const auto& a : anchors) {
    double t = run_tool(a.program, a.args, file, 3);
    if (t < 0) {
      std::printf("%-13s  not installed\n", (a.name + ":").c_str());
      continue;
    }
    std::printf("%-13s  %8.1f MB/s\n", (a.name + ":").c_str(), mb / t);
    if (fastest < 0 || t < fastest) {
      fastest = t;
      fastest_name = a.name;
    }
  }
  std::remove(file.c_str());
  if (fastest < 0) {
    std::printf("ratio: no anchor installed (scripts/setup installs lynx and w3m)\n");
    return 0;
  }
  std::printf("ratio: html_to_text is %.1fx as fast as %s (aim: at least 3x)\n", fastest / ours, fastest_name.c_str());
  return 0;
}
