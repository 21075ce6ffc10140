// Capturing a command's output: a large stream written in pipe-sized chunks
// into the bounded buffer, read back and cut to the model's budget; and
// reading a text file at the size limit.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/output_buffer.h"
#include "agent/workspace_path.h"
#include "kit/temp_dir.h"

namespace {

void BM_OutputBufferCapture(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
  const std::string chunk(64 * 1024, 'x');
  for (auto _ : state) {
    corvel::agent::outputBuffer b;
    for (std::size_t n = 0; n < total; n += chunk.size()) b.Write(chunk);
    benchmark::DoNotOptimize(corvel::agent::headAndTail(b.String(), 10'000));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_OutputBufferCapture)->Arg(1)->Arg(3)->Arg(64);

void BM_FileTextAtLimit(benchmark::State& state) {
  corvel::testkit::TempDir dir;
  std::string line = "the quick brown fox jumps over the lazy dog — ünïcödé\n";
  std::string text;
  while (text.size() + line.size() <= corvel::agent::maxTextFile) text += line;
  const std::string path = dir.Write("big.txt", text);
  for (auto _ : state) benchmark::DoNotOptimize(corvel::agent::fileText(path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FileTextAtLimit);

}  // namespace
