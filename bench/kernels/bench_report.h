#pragma once
// Collects the real time of every benchmark run and prints, after the runs, each
// kernel's figure beside its peers as ratios.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace ka::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // Seconds per iteration.
      std::string name = r.benchmark_name();
      const std::string suffix = "/real_time";
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.resize(name.size() - suffix.size());
      }
      seconds_[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
  }
  // Seconds per iteration of a benchmark, or a negative value when it did not run.
  double seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? -1.0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

// Extra lines the benchmarks record while they run (largest differences and the like).
std::map<std::string, std::string>& notes();

// Summary printers, one per benchmark file.
void printConvertSummary(const RatioReporter& r);
void printYuvSummary(const RatioReporter& r);
void printConvSummary(const RatioReporter& r);
void printPoolSummary(const RatioReporter& r);

}  // namespace ka::bench
