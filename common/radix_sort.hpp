// A stable sort of (key, index) pairs by their 64-bit key in passes over 11-bit digits: on
// large arrays several times faster than a comparison sort, and for pairs listed by ascending
// index it gives the order of std::sort by (key, index).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace planeseg {

/// Sorts items by key, pairs of one key keeping their order. Digits that every key shares
/// cost no pass.
inline void radix_sort_by_key(std::vector<std::pair<uint64_t, uint32_t>>& items) {
  const std::size_t n = items.size();
  if (n < 4096) {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return;
  }
  // 2^11 counters stay in the first-level cache, and as many output runs in its lines.
  constexpr int kBits = 11;
  constexpr int kDigits = (64 + kBits - 1) / kBits;
  constexpr std::size_t kValues = std::size_t{1} << kBits;
  std::vector<uint32_t> counts(kDigits * kValues, 0);
  for (const auto& item : items)
    for (int d = 0; d < kDigits; ++d) ++counts[d * kValues + ((item.first >> (kBits * d)) & (kValues - 1))];
  std::vector<std::pair<uint64_t, uint32_t>> buffer(n);
  for (int d = 0; d < kDigits; ++d) {
    uint32_t* count = counts.data() + d * kValues;
    if (count[(items.front().first >> (kBits * d)) & (kValues - 1)] == n) continue;
    uint32_t at = 0;
    for (std::size_t v = 0; v < kValues; ++v) {
      const uint32_t c = count[v];
      count[v] = at;
      at += c;
    }
    for (const auto& item : items) buffer[count[(item.first >> (kBits * d)) & (kValues - 1)]++] = item;
    items.swap(buffer);
  }
}

}  // namespace planeseg
