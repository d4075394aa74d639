#pragma once
// A console reporter that also keeps each benchmark's adjusted real time (in
// the benchmark's own unit), so main can print the comparison last.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace halvane::bench {

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration) seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace halvane::bench
