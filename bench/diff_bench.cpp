// UnifiedDiff on file-sized texts: a few scattered edits (the common case
// for file edits and patches), a replaced block and wholesale rewrites (the
// worst case), each as a program timed beside GNU `diff -u` of the same
// files in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

#include "platform/diff.h"
#include "platform/process.h"

namespace {

std::string numbered(int lines, int salt) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += "line " + std::to_string(i * salt) + " of the text\n";
  return s;
}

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

// Runs `args` to the end, counting its output; returns the wall time.
double processSeconds(std::vector<std::string> args, std::size_t& outBytes) {
  corvel::platform::Command cmd(args.front(), args);
  std::size_t bytes = 0;
  cmd.on_stdout = [&](std::string_view chunk) { bytes += chunk.size(); };
  const auto start = std::chrono::steady_clock::now();
  auto status = cmd.Run();
  const auto end = std::chrono::steady_clock::now();
  // Both programs exit 1 when the files differ.
  if (!status || status->code != 1) std::abort();
  outBytes = bytes;
  return std::chrono::duration<double>(end - start).count();
}

// A whole file rewritten, a tenth of it replaced in the middle, or ten
// lines edited across it (the shapes are listed below). "x_diff_u" is our program's time over `diff -u`'s, process for
// process on the same two files, alternated in each iteration; "in_process_ms"
// is the diff alone, called in this process.
void BM_DiffBesideGnuDiff(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const int shape = static_cast<int>(state.range(1));
  const std::string oldText = shape == 1 ? sourceLike(bytes, 1) : numbered(static_cast<int>(bytes / 20), 1);
  std::string newText;
  if (shape == 1) {
    newText = sourceLike(bytes, 2);
  } else if (shape == 3) {
    // Ten lines edited, spread evenly over the file.
    newText = oldText;
    const int lines = static_cast<int>(bytes / 20);
    for (int at = lines / 10; at < lines; at += lines / 10) {
      const std::string needle = "line " + std::to_string(at) + " of";
      newText.replace(newText.find(needle), needle.size(), "changed " + std::to_string(at) + " of");
    }
  } else if (shape == 2) {
    // The middle tenth of the lines replaced by other lines.
    const std::size_t from = oldText.find('\n', oldText.size() * 45 / 100) + 1;
    const std::size_t to = oldText.find('\n', oldText.size() * 55 / 100) + 1;
    std::string block;
    for (int i = 0; block.size() < to - from; ++i) block += "replaced " + std::to_string(i) + " of the block\n";
    newText = oldText.substr(0, from) + block + oldText.substr(to);
  } else {
    for (int i = 0; newText.size() < bytes; ++i) newText += "rewritten " + std::to_string(i) + " of the text\n";
  }
  Files files;
  const std::string oldPath = files.Write("old", oldText), newPath = files.Write("new", newText);
  corvel::core::Context ctx;
  std::size_t gnuBytes = 0, ourBytes = 0;
  const std::vector<std::string> ours{CORVEL_BENCH_DRIVER, "diff", oldPath, newPath};
  const std::vector<std::string> gnu{"diff", "-u", oldPath, newPath};
  // Warm-up: page in both programs and the files before the clock runs.
  processSeconds(ours, ourBytes);
  processSeconds(gnu, gnuBytes);

  double oursTotal = 0, theirs = 0, inProcess = 0;
  for (auto _ : state) {
    const double o = processSeconds(ours, ourBytes);
    oursTotal += o;
    theirs += processSeconds(gnu, gnuBytes);
    const auto start = std::chrono::steady_clock::now();
    auto diff = corvel::platform::UnifiedDiff(ctx, "f.txt", oldText, newText);
    benchmark::DoNotOptimize(diff);
    inProcess += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(o);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["x_diff_u"] = theirs > 0 ? oursTotal / theirs : 0;
  state.counters["ours_ms"] = 1000 * oursTotal / n;
  state.counters["diff_u_ms"] = 1000 * theirs / n;
  state.counters["in_process_ms"] = 1000 * inProcess / n;
  // The headers name the files differently; the rest is the same size.
  state.counters["out_ratio"] = gnuBytes > 0 ? static_cast<double>(ourBytes) / static_cast<double>(gnuBytes) : 0;
}
// Arguments: size in MiB; 0 a rewrite with no common lines, 1 a rewrite
// that shares common lines, 2 a replaced tenth, 3 ten scattered edits.
BENCHMARK(BM_DiffBesideGnuDiff)
    ->Args({1, 3})
    ->Args({10, 3})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({10, 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
