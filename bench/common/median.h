// The median of a benchmark's samples (0 for none): on a shared machine,
// other work only ever adds time, and one slow moment moves the median
// little.
#pragma once

#include <algorithm>
#include <vector>

namespace corvel::bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace corvel::bench
