// Console reporter that also keeps the fastest repetition of each benchmark (the one least
// disturbed by the machine), so a program can print ratios against its reference.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestovane_bench {

class BestRunReporter : public benchmark::ConsoleReporter {
 public:
  enum class Measure { Cpu, Real };
  explicit BestRunReporter(Measure measure) : measure_(measure) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto [it, inserted] =
          best_.try_emplace(run.run_name.function_name, std::numeric_limits<double>::infinity());
      const double t =
          measure_ == Measure::Real ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      it->second = std::min(it->second, t);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::optional<double> best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? std::nullopt : std::optional<double>(it->second);
  }

 private:
  Measure measure_;
  std::map<std::string, double> best_;
};

// Runs the benchmarks named on the command line through `reporter`; false on bad arguments.
inline bool run_benchmarks(int& argc, char** argv, BestRunReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace kestovane_bench
