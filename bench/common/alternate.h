// Our operation timed beside a peer or floor in the same loop.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace corvel::bench {

// Runs `ours` and `other` once each to warm up, then one call each per
// iteration, alternately, so that the machine's noise falls on both alike.
// The iteration time is ours (the benchmark is registered with
// UseManualTime); returns our total time over the other's.
template <class Ours, class Other>
double Alternate(benchmark::State& state, Ours ours, Other other) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
  };
  ours();
  other();
  double oursS = 0, otherS = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    ours();
    const double took = seconds(start);
    oursS += took;
    state.SetIterationTime(took);
    start = Clock::now();
    other();
    otherS += seconds(start);
  }
  return otherS > 0 ? oursS / otherS : 0;
}

}  // namespace corvel::bench
