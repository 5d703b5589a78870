// The elapsed-time reading of every call.
#pragma once

#include <chrono>

namespace planeseg {

/// Seconds since start on the steady clock, counted in nanoseconds.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<double>(ns.count()) / 1e9;
}

}  // namespace planeseg
