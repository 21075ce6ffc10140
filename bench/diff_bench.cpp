// UnifiedDiff on file-sized texts: a few scattered edits (the common case
// for file edits and patches) and a wholesale rewrite (the worst case).
#include <benchmark/benchmark.h>

#include <string>

#include "platform/diff.h"

namespace {

std::string numbered(int lines, int salt) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += "line " + std::to_string(i * salt) + " of the text\n";
  return s;
}

void BM_UnifiedDiffScatteredEdits(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  std::string oldText = numbered(lines, 1);
  std::string newText = oldText;
  for (int at = lines / 10; at < lines; at += lines / 10) {
    std::string needle = "line " + std::to_string(at) + " of";
    newText.replace(newText.find(needle), needle.size(), "changed " + std::to_string(at) + " of");
  }
  corvel::core::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(corvel::platform::UnifiedDiff(ctx, "f.txt", oldText, newText));
}
BENCHMARK(BM_UnifiedDiffScatteredEdits)->Arg(1000)->Arg(20000);

void BM_UnifiedDiffRewrite(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  std::string oldText = numbered(lines, 1);
  std::string newText = numbered(lines, 7);
  corvel::core::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(corvel::platform::UnifiedDiff(ctx, "f.txt", oldText, newText));
}
BENCHMARK(BM_UnifiedDiffRewrite)->Arg(1000)->Arg(5000);

}  // namespace
