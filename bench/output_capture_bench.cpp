// Capturing a command's output: a large stream written in pipe-sized chunks
// into the bounded buffer, read back and cut to the model's budget; and
// reading a text file at the size limit. Each is timed beside a floor in the
// same loop, alternately: `x_memcpy` is the capture's time over copying
// every written byte once into a reused buffer (the least a streaming
// capture can do, as it cannot know which bytes it will drop), and `x_read`
// is the file read's time over open() and read() of the same file into a
// reused buffer (the least any reader of the file does).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/output_buffer.h"
#include "agent/workspace_path.h"
#include "common/alternate.h"
#include "kit/temp_dir.h"

namespace {

// Our operation beside the floor, alternately in one loop; the time shown
// is ours, the ratio is reported under `name`.
template <class Ours, class Floor>
void BesideFloor(benchmark::State& state, const char* name, std::size_t bytes, Ours ours, Floor floor) {
  state.counters[name] = corvel::bench::Alternate(state, ours, floor);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// Argument: MiB written.
void BM_OutputBufferCapture(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
  const std::string chunk(64 * 1024, 'x');
  std::string ring(corvel::agent::outputBuffer::tailLimit, '\0');
  BesideFloor(
      state, "x_memcpy", total,
      [&] {
        corvel::agent::outputBuffer b;
        for (std::size_t n = 0; n < total; n += chunk.size()) b.Write(chunk);
        benchmark::DoNotOptimize(corvel::agent::headAndTail(b.String(), 10'000));
      },
      [&] {
        for (std::size_t n = 0; n < total; n += chunk.size()) {
          std::memcpy(ring.data() + n % ring.size(), chunk.data(), chunk.size());
          benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(ring.data());
      });
}
BENCHMARK(BM_OutputBufferCapture)->Arg(1)->Arg(3)->Arg(64)->UseManualTime();

void BM_FileTextAtLimit(benchmark::State& state) {
  corvel::testkit::TempDir dir;
  std::string line = "the quick brown fox jumps over the lazy dog — ünïcödé\n";
  std::string text;
  while (text.size() + line.size() <= corvel::agent::maxTextFile) text += line;
  const std::string path = dir.Write("big.txt", text);
  std::string buffer(text.size() + 1, '\0');
  BesideFloor(
      state, "x_read", text.size(),
      [&] {
        auto read = corvel::agent::fileText(path);
        if (!read) std::abort();
        benchmark::DoNotOptimize(read);
      },
      [&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        std::size_t got = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0;) got += std::size_t(n);
        ::close(fd);
        if (got != text.size()) std::abort();
        benchmark::DoNotOptimize(buffer.data());
      });
}
BENCHMARK(BM_FileTextAtLimit)->UseManualTime();

}  // namespace
