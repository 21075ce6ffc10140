// The steps of a project copy that grow with the project, at 10,000,
// 20,000 and 40,000 files: the plan (MakePlan), the checkpoint after the
// copy (BaseAfter) and the JSON of the manifest, the plan and the
// checkpoint as the sync routes send them. Each figure is reported beside
// the floor of the same run, sorting the project's paths (n log n), as a
// ratio: a step that scales as n log n keeps its ratio as n doubles, a
// quadratic one doubles it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "core/json.h"
#include "projectsync/manifest.h"
#include "projectsync/plan.h"

namespace {

using namespace corvel;
using Clock = std::chrono::steady_clock;

struct Project {
  projectsync::Manifest source, target;
  projectsync::Base base;
  projectsync::Plan plan;
  std::vector<std::string> shuffled;

  explicit Project(int n) {
    source.Workspace = "/src/proj";
    target.Workspace = "/dst/proj";
    for (int i = 0; i < n; ++i) {
      const std::string path = fmt::format("src/module{:03}/part{:05}/file{:06}.cpp", i % 97, i / 97, i);
      const std::string hash = fmt::format("{:064x}", static_cast<unsigned long long>(i) * 2654435761ULL);
      source.Files[path] = projectsync::FileState{1000 + i, hash, 0644};
      // A quarter changed on the source, a quarter new there, the rest the same.
      if (i % 4 == 1) continue;
      const std::string old = i % 4 == 2 ? hash + "-old" : hash;
      target.Files[path] = projectsync::FileState{1000 + i, old, 0644};
      base.Files[path] = old;
      shuffled.push_back(path);
    }
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    plan = projectsync::MakePlan(source, target, base);
  }
};

// The fastest of `runs` timings of f, in milliseconds: the machine is
// shared, and other work only ever adds time.
template <class F>
double FastestMs(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return *std::min_element(ms.begin(), ms.end());
}

double SortFloorMs(const Project& p) {
  return FastestMs(7, [&] {
    auto v = p.shuffled;
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.data());
  });
}

void BM_CopySteps(benchmark::State& state) {
  const Project p(static_cast<int>(state.range(0)));
  // Warm up: allocator and caches.
  benchmark::DoNotOptimize(projectsync::BaseAfter(p.source, p.target, p.base, p.plan));
  double floor = 0, plan = 0, checkpoint = 0, json = 0;
  for (auto _ : state) {
    floor = SortFloorMs(p);
    plan = FastestMs(5, [&] { benchmark::DoNotOptimize(projectsync::MakePlan(p.source, p.target, p.base)); });
    checkpoint =
        FastestMs(5, [&] { benchmark::DoNotOptimize(projectsync::BaseAfter(p.source, p.target, p.base, p.plan)); });
    json = FastestMs(5, [&] {
      core::OrderedJson m, pl, b;
      to_json(m, p.source);
      to_json(pl, p.plan);
      to_json(b, p.base);
      benchmark::DoNotOptimize(core::Marshal(m).size() + core::Marshal(pl).size() + core::Marshal(b).size());
    });
  }
  state.counters["files"] = static_cast<double>(state.range(0));
  state.counters["sort_floor_ms"] = floor;
  state.counters["plan_ms"] = plan;
  state.counters["checkpoint_ms"] = checkpoint;
  state.counters["json_ms"] = json;
  state.counters["plan/floor"] = plan / floor;
  state.counters["checkpoint/floor"] = checkpoint / floor;
  state.counters["json/floor"] = json / floor;
}
BENCHMARK(BM_CopySteps)->Arg(10'000)->Arg(20'000)->Arg(40'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
