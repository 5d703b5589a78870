// The uniform integer draw shared by every seeded sampler: reproducible on every machine.
#pragma once

#include <cstdint>

namespace planeseg {

/// Draws j uniformly from [0, n - 1] (n >= 1) with one or more 32-bit outputs of engine, by the
/// multiply-and-reject rule: the high half of r * n, rejecting low halves below (2^32 - n) mod n.
template <class Engine>
uint32_t uniform_below(Engine& engine, uint32_t n) {
  uint64_t m = static_cast<uint64_t>(static_cast<uint32_t>(engine())) * n;
  uint32_t low = static_cast<uint32_t>(m);
  if (low < n) {
    const uint32_t threshold = static_cast<uint32_t>(-n) % n;
    while (low < threshold) {
      m = static_cast<uint64_t>(static_cast<uint32_t>(engine())) * n;
      low = static_cast<uint32_t>(m);
    }
  }
  return static_cast<uint32_t>(m >> 32);
}

/// SplitMix64's increment (the golden ratio) and finaliser, through which every input bit
/// reaches every output bit.
constexpr uint64_t kSplitMixGolden = 0x9e3779b97f4a7c15ull;
inline uint64_t splitmix64_finalise(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
/// One SplitMix64 step from state z.
inline uint64_t splitmix64(uint64_t z) { return splitmix64_finalise(z + kSplitMixGolden); }

}  // namespace planeseg
