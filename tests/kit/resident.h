// The resident memory of the test process, for tests that check a large
// transfer is not held whole.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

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

}  // namespace corvel::testkit
