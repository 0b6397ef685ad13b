// The main of the benchmark pairings: runs the registered benchmarks with interleaved
// repetitions and prints, for each pair, the ratio of the two medians.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kx_bench {

// How a pairing is measured.
struct RatioOptions {
  // Wall-clock time in place of CPU time (benchmarks that wait for other threads or processes).
  bool realTime = false;
  // A counter that holds the time per item, used in place of the time where a run sets it.
  const char* timeCounter = nullptr;
  // Repetitions unless the command line gives them.
  int repetitions = 9;
  // Filters run one after the other (a benchmark that changes shared state runs last); empty:
  // every benchmark in one run.
  std::vector<std::string> phases;
};

// The medians of the repetitions of each benchmark (its one value when it ran once), by its full
// run name.
class Medians : public benchmark::ConsoleReporter {
 public:
  explicit Medians(const RatioOptions& options) : m_options(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "cv") {
        m_spreads[r.run_name.str()] = SpreadOf(r);
        for (const auto& [counter, value] : r.counters)
          m_spreads[r.run_name.str() + "#" + counter] = value;
        continue;
      }
      if (!median && r.run_type != Run::RT_Iteration) continue;
      auto& values = median ? m_medians : m_single;
      const std::string name = r.run_name.str();
      values[name] = TimeOf(r);
      for (const auto& [counter, value] : r.counters) values[name + "#" + counter] = value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The time of a benchmark, or with `counter` that counter; 0 when it did not run.
  double Of(const std::string& name, const std::string& counter = "") const {
    const std::string key = counter.empty() ? name : name + "#" + counter;
    if (const auto m = m_medians.find(key); m != m_medians.end()) return m->second;
    const auto s = m_single.find(key);
    return s == m_single.end() ? 0 : s->second;
  }

  // The coefficient of variation of a benchmark's repetitions (the measure Of reads, or with
  // `counter` that counter); 0 when it ran once.
  double SpreadOf(const std::string& name, const std::string& counter = "") const {
    const auto s = m_spreads.find(counter.empty() ? name : name + "#" + counter);
    return s == m_spreads.end() ? 0 : s->second;
  }

 private:
  double TimeOf(const Run& r) const {
    if (m_options.timeCounter) {
      const auto c = r.counters.find(m_options.timeCounter);
      if (c != r.counters.end() && c->second.value > 0) return c->second.value;
    }
    return m_options.realTime ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
  }
  // A percentage aggregate holds its fraction unscaled.
  double SpreadOf(const Run& r) const {
    if (m_options.timeCounter) {
      const auto c = r.counters.find(m_options.timeCounter);
      if (c != r.counters.end() && c->second.value > 0) return c->second.value;
    }
    return m_options.realTime ? r.real_accumulated_time : r.cpu_accumulated_time;
  }

  RatioOptions m_options;
  std::map<std::string, double> m_medians;
  std::map<std::string, double> m_single;
  std::map<std::string, double> m_spreads;
};

// Runs the registered benchmarks, then prints ours / theirs for each pair of benchmark names: the
// ratio of the medians of interleaved repetitions, so that a busy moment of the machine weighs on
// both sides alike, and its spread: the two sides' coefficients of variation combined (the
// relative spread of a quotient). `more` may print lines of its own from the medians.
inline int RunWithRatios(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& pairs,
                         const RatioOptions& options = {},
                         const std::function<void(const Medians&)>& more = {}) {
  std::vector<char*> args(argv, argv + argc);
  bool repetitionsGiven = false;
  for (int i = 1; i < argc; ++i)
    repetitionsGiven = repetitionsGiven || std::strstr(argv[i], "benchmark_repetitions") != nullptr;
  std::string repetitions = "--benchmark_repetitions=" + std::to_string(options.repetitions);
  static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
  static char kAggregates[] = "--benchmark_report_aggregates_only=true";
  if (!repetitionsGiven)
    args.insert(args.begin() + 1, {repetitions.data(), kInterleave, kAggregates});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Medians medians(options);
  if (options.phases.empty()) {
    benchmark::RunSpecifiedBenchmarks(&medians);
  } else {
    for (const auto& filter : options.phases) benchmark::RunSpecifiedBenchmarks(&medians, filter);
  }
  for (const auto& [ours, theirs] : pairs) {
    const double a = medians.Of(ours);
    const double b = medians.Of(theirs);
    if (a <= 0 || b <= 0) continue;
    const double spread = std::hypot(medians.SpreadOf(ours), medians.SpreadOf(theirs));
    std::printf("%s / %s = %.2f (spread %.0f%%)\n", ours.c_str(), theirs.c_str(), a / b,
                100 * spread);
  }
  if (more) more(medians);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kx_bench
