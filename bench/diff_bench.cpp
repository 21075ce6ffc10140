// UnifiedDiff on file-sized texts: a few scattered edits (the common case
// for file edits and patches) and wholesale rewrites (the worst case), the
// rewrites timed beside GNU `diff -u` of the same files in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include "platform/diff.h"
#include "platform/process.h"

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

// Source-like text of about `bytes` bytes: statements unique to this
// version, with the braces, blank lines and common statements that any two
// versions of a file share (a rewrite keeps those but moves them about).
std::string sourceLike(std::size_t bytes, unsigned seed) {
  static const char* const kShared[] = {"}", "", "  return nullptr;", "  } else {", "    break;", "#include <string>"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(bytes + 100);
  for (int i = 0; s.size() < bytes; ++i) {
    if (rng() % 4 == 0) {
      s += kShared[rng() % std::size(kShared)];
    } else {
      s += "  auto value_" + std::to_string(seed) + "_" + std::to_string(i) + " = compute(" + std::to_string(rng() % 1000) +
           ");";
    }
    s += '\n';
  }
  return s;
}

class Files {
 public:
  Files() {
    char tmpl[] = "/tmp/corvel-diff-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Files() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

 private:
  std::string dir_;
};

double gnuDiffSeconds(const std::string& oldPath, const std::string& newPath, std::size_t& outBytes) {
  corvel::platform::Command cmd("diff", {"diff", "-u", oldPath, newPath});
  std::size_t bytes = 0;
  cmd.on_stdout = [&](std::string_view chunk) { bytes += chunk.size(); };
  const auto start = std::chrono::steady_clock::now();
  (void)cmd.Run();
  const auto end = std::chrono::steady_clock::now();
  outBytes = bytes;
  return std::chrono::duration<double>(end - start).count();
}

// A whole file rewritten; the "x_diff_u" counter is our time over `diff -u`'s
// on the same two files, both measured in each iteration.
void BM_RewriteBesideGnuDiff(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const bool shared = state.range(1) != 0;
  const std::string oldText = shared ? sourceLike(bytes, 1) : numbered(static_cast<int>(bytes / 20), 1);
  std::string newText;
  if (shared) {
    newText = sourceLike(bytes, 2);
  } else {
    for (int i = 0; newText.size() < bytes; ++i) newText += "rewritten " + std::to_string(i) + " of the text\n";
  }
  Files files;
  const std::string oldPath = files.Write("old", oldText), newPath = files.Write("new", newText);
  corvel::core::Context ctx;
  std::size_t gnuBytes = 0;
  // Warm-up: page in both programs' memory before the clock runs.
  benchmark::DoNotOptimize(corvel::platform::UnifiedDiff(ctx, "f.txt", oldText, newText));
  gnuDiffSeconds(oldPath, newPath, gnuBytes);

  double ours = 0, theirs = 0;
  std::size_t ourBytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto diff = corvel::platform::UnifiedDiff(ctx, "f.txt", oldText, newText);
    const auto end = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(end - start).count();
    ourBytes = diff ? diff->size() : 0;
    benchmark::DoNotOptimize(diff);
    theirs += gnuDiffSeconds(oldPath, newPath, gnuBytes);
  }
  state.counters["x_diff_u"] = theirs > 0 ? ours / theirs : 0;
  state.counters["ours_ms"] = 1000 * ours / static_cast<double>(state.iterations());
  state.counters["diff_u_ms"] = 1000 * theirs / static_cast<double>(state.iterations());
  state.counters["out_ratio"] = gnuBytes > 0 ? static_cast<double>(ourBytes) / static_cast<double>(gnuBytes) : 0;
}
// Arguments: size in MiB, whether the versions share common lines.
BENCHMARK(BM_RewriteBesideGnuDiff)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
