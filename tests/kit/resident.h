// The memory of the test process, for tests that check a large transfer is
// not held whole.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of heap bytes handed out and not freed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace corvel::testkit {

// The resident set of this process in KiB (VmRSS), or -1 when unknown.
inline long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The heap bytes this process holds, in KiB: what the allocator handed out
// and has not got back. Unlike the resident set it leaves out the freed
// blocks that AddressSanitizer keeps in quarantine (up to 256 MiB).
inline long HeapKiB() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
#endif
}

// The largest growth of the heap and of the resident set over their values
// at construction, as often as `sample` is called.
struct MemoryGrowth {
  long heapStart = HeapKiB(), residentStart = ResidentKiB();
  long heapPeak = heapStart, residentPeak = residentStart;
  void sample() {
    heapPeak = std::max(heapPeak, HeapKiB());
    residentPeak = std::max(residentPeak, ResidentKiB());
  }
  long heapKiB() const { return heapPeak - heapStart; }
  long residentKiB() const { return residentPeak - residentStart; }
};

}  // namespace corvel::testkit
