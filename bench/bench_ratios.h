// The main of the benchmark pairings: runs the registered benchmarks with interleaved
// repetitions and prints, for each pair, the ratio of the two medians.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kx_bench {

// Runs the registered benchmarks, then prints ours / theirs for each pair of benchmark names: the
// ratio of the medians of interleaved repetitions (9 unless the command line says otherwise), so
// that a busy moment of the machine weighs on both sides alike.
inline int RunWithRatios(int argc, char** argv,
                         const std::vector<std::pair<const char*, const char*>>& pairs) {
  // Keeps each benchmark's median, or its one time when it ran once.
  class RatioReporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) {
        const std::string name = r.run_name.str();
        if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
          medians[name] = r.GetAdjustedCPUTime();
        else if (r.run_type == Run::RT_Iteration)
          single[name] = r.GetAdjustedCPUTime();
      }
      ConsoleReporter::ReportRuns(runs);
    }
    double Time(const std::string& name) const {
      if (const auto m = medians.find(name); m != medians.end()) return m->second;
      const auto s = single.find(name);
      return s == single.end() ? 0 : s->second;
    }
    std::map<std::string, double> medians;
    std::map<std::string, double> single;
  };
  std::vector<char*> args(argv, argv + argc);
  bool repetitionsGiven = false;
  for (int i = 1; i < argc; ++i)
    repetitionsGiven = repetitionsGiven || std::strstr(argv[i], "benchmark_repetitions") != nullptr;
  static char kRepetitions[] = "--benchmark_repetitions=9";
  static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
  static char kAggregates[] = "--benchmark_report_aggregates_only=true";
  if (!repetitionsGiven) args.insert(args.begin() + 1, {kRepetitions, kInterleave, kAggregates});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [ours, theirs] : pairs) {
    const double a = reporter.Time(ours);
    const double b = reporter.Time(theirs);
    if (a > 0 && b > 0) std::printf("%s / %s = %.2f\n", ours, theirs, a / b);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace kx_bench
