// Timing helpers shared by the kernel benchmarks.
#pragma once

#include <algorithm>
#include <vector>

#include "common/elapsed.hpp"

using planeseg::seconds_since;

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
