// apply_patch on a 1 MiB file with 50 hunks, beside patch(1) applying the
// same 50 changes as a unified diff to the same file.
//
// One iteration restores the file and times the tool as the agent runs it,
// called in this process (parse, plan, preview diff, stale check, synced
// write), and patch(1) as a process (start, read, write): the iteration
// time is the tool's and `x_patch1` its ratio to patch(1). The counters
// also give the tool started as a program of its own (`process_x_patch1`,
// process against process) and its in-memory core (parse and apply the
// hunks) alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "agent/patch.h"
#include "core/context.h"
#include "kit/temp_dir.h"
#include "platform/diff.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHunks = 50;

struct Input {
  std::string before;     // the 1 MiB file
  std::string ourPatch;   // the tool's format
  std::string unified;    // the same changes for patch(1)
};

Input makeInput() {
  Input in;
  std::vector<std::string> lines;
  // Just under 1 MiB, so that the changed file stays within the tools' limit.
  while (in.before.size() < 1024 * 1024 - 1024) {
    lines.push_back(fmt::format("line {:06d}: the quick brown fox jumps over the lazy dog", lines.size()));
    in.before += lines.back() + "\n";
  }
  std::string after;
  in.ourPatch = "*** Begin Patch\n*** Update File: f.txt\n";
  const std::size_t step = lines.size() / (kHunks + 1);
  std::vector<bool> changed(lines.size(), false);
  for (int h = 1; h <= kHunks; ++h) changed[static_cast<std::size_t>(h) * step] = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!changed[i]) {
      after += lines[i] + "\n";
      continue;
    }
    const std::string fresh = "changed " + lines[i];
    after += fresh + "\n";
    in.ourPatch += "@@\n";
    for (std::size_t k = i - 3; k < i; ++k) in.ourPatch += " " + lines[k] + "\n";
    in.ourPatch += "-" + lines[i] + "\n+" + fresh + "\n";
    for (std::size_t k = i + 1; k <= i + 3; ++k) in.ourPatch += " " + lines[k] + "\n";
  }
  in.ourPatch += "*** End Patch\n";
  in.unified = *corvel::platform::UnifiedDiff(corvel::core::Context(), "f.txt", in.before, after);
  return in;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ApplyPatchBesidePatch1(benchmark::State& state) {
  const Input in = makeInput();
  corvel::testkit::TempDir ws;
  ws.Write("f.diff", in.unified);
  ws.Write("f.patch", in.ourPatch);
  const corvel::core::Context ctx;
  const corvel::agent::ConfirmFunction allow = [](const auto&, const auto&, auto, auto) { return true; };

  // A whole process each: start, read, apply, write, exit.
  auto run = [&](std::vector<std::string> args) {
    ws.Write("f.txt", in.before);
    corvel::platform::Command cmd(args.front(), args);
    cmd.dir = ws.path();
    const auto t0 = Clock::now();
    auto status = cmd.Run();
    const auto t = Clock::now() - t0;
    if (!status || !status->Success()) state.SkipWithError((args.front() + " failed").c_str());
    return t;
  };
  const std::vector<std::string> ours{CORVEL_BENCH_DRIVER, "apply_patch", ws.path(), ws / "f.patch"};
  const std::vector<std::string> theirs{"patch", "-s", "-p1", "-i", ws / "f.diff", ws / "f.txt"};
  // The tool called in this process, and its in-memory core alone.
  auto inProcess = [&] {
    ws.Write("f.txt", in.before);
    const auto t0 = Clock::now();
    auto r = corvel::agent::applyPatch(ctx, ws.path(), in.ourPatch, {}, {}, allow);
    const auto t = Clock::now() - t0;
    if (r.err) state.SkipWithError(r.err->Message().c_str());
    return t;
  };
  auto core = [&] {
    const auto t0 = Clock::now();
    auto files = corvel::agent::parsePatch(in.ourPatch);
    auto after = corvel::agent::applyHunks("f.txt", in.before, files->front().hunks);
    benchmark::DoNotOptimize(after);
    return Clock::now() - t0;
  };

  // Warm up: page cache, allocator, both programs' pages.
  run(ours);
  run(theirs);
  inProcess();
  core();
  double oursTotal = 0, theirsTotal = 0, inProcessTotal = 0, coreTotal = 0;
  for (auto _ : state) {
    const double t = seconds(inProcess());
    inProcessTotal += t;
    theirsTotal += seconds(run(theirs));
    oursTotal += seconds(run(ours));
    coreTotal += seconds(core());
    state.SetIterationTime(t);
  }
  state.counters["patch1_ms"] = benchmark::Counter(theirsTotal * 1000, benchmark::Counter::kAvgIterations);
  state.counters["process_ms"] = benchmark::Counter(oursTotal * 1000, benchmark::Counter::kAvgIterations);
  state.counters["core_ms"] = benchmark::Counter(coreTotal * 1000, benchmark::Counter::kAvgIterations);
  state.counters["x_patch1"] = inProcessTotal / theirsTotal;
  state.counters["process_x_patch1"] = oursTotal / theirsTotal;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.before.size()));
}
BENCHMARK(BM_ApplyPatchBesidePatch1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
