// Runs the benchmarks the command line names and answers the program's exit
// code: 1 for an unknown argument or when any benchmark could not run
// (SkipWithError), so that `make bench` names the program as failed.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace corvel::bench {

inline int RunBenchmarks(int* argc, char** argv) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return 1;
  struct Reporter : benchmark::ConsoleReporter {
    bool failed = false;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& run : runs) failed = failed || run.error_occurred;
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed ? 1 : 0;
}

}  // namespace corvel::bench
