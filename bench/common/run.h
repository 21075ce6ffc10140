// Runs the benchmarks the command line names and answers the program's exit
// code: 1 for an unknown argument or when any benchmark could not run
// (SkipWithError), so that `make bench` names the program as failed.
#pragma once

#include <benchmark/benchmark.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace corvel::bench {

// The run's heading without the library's "built as DEBUG" warning:
// Debian's libbenchmark is built with its internal checks on. They run in
// the library's bookkeeping between timed steps, which is small next to
// what these benchmarks time, and every figure here is read against a
// floor or peer measured in the same run.
inline std::string WithoutDebugBanner(const std::string& heading) {
  std::istringstream lines(heading);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Library was built as DEBUG") != std::string::npos) continue;
    out += line + "\n";
  }
  return out;
}

inline int RunBenchmarks(int* argc, char** argv) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return 1;
  struct Reporter : benchmark::ConsoleReporter {
    bool failed = false;
    bool ReportContext(const Context& context) override {
      std::ostringstream heading;
      std::ostream& err = GetErrorStream();
      SetErrorStream(&heading);
      const bool ok = ConsoleReporter::ReportContext(context);
      SetErrorStream(&err);
      err << WithoutDebugBanner(heading.str());
      return ok;
    }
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
