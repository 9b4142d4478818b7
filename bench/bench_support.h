#pragma once
// What every benchmark program shares: a console without colour codes (they would sit in front of
// the first name=value line and break grepping for it), and a reporter that keeps each run's
// figures by benchmark name for the name=value lines printed after the runs.

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

inline void initialize_benchmarks(int* argc, char** argv) {
  setenv("BENCHMARK_COLOR", "false", 0);  // an explicit --benchmark_color still wins
  benchmark::Initialize(argc, argv);
}

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      real_time[run.benchmark_name()] = run.GetAdjustedRealTime();
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) items_per_second[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> real_time;  // in each benchmark's own time unit
  std::map<std::string, double> items_per_second;
};
